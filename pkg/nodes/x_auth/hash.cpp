/*
 * Hashes a configured plaintext with bcrypt and hands out the result through two independent
 * channels: the node's output and the flow's data store. The run validates first, hashes next, and
 * only then builds the output and records values, so each refusal leaves the store untouched.
 * Neither the hash nor the plaintext leaves the node unless a flag or a key name asks for it.
 */
#include "pkg/nodes/x_auth/hash.h"

#include "pkg/nodes/x_auth/common.h"
#include "pkg/nodes/x_store_get/store_rules.h"
#include "pkg/nodespec/send_output.h"
#include "pkg/utils/bcrypt.h"

namespace quelta::nodes::x_auth {

nodespec::NodeSpec NodePasswordHash::Spec() const {
  nodespec::NodeSpec spec = PasswordNodeSpec("password_hash", "Password Hash", "Hash a plain-text password");
  spec.AddField(PlaintextField());
  spec.AddField(AlgoField("Which type of hashing algorithm to use. Bcrypt supports up to 72 bytes of input."));
  // Both output flags default to false, so a node left at its defaults emits just {"ok": true}.
  spec.AddField(nodespec::NewBoolField("output_hash")
                    .SetName("Output hash value")
                    .SetDescription("When enabled, the hash password is present in node output")
                    .SetDefault(false)
                    .SetOrder(20));
  spec.AddField(nodespec::NewBoolField("output_plaintext")
                    .SetName("Output plaintext")
                    .SetDescription("When enabled, the plaintext password is present in node output")
                    .SetDefault(false)
                    .SetOrder(30));
  spec.AddField(nodespec::NewStringField("data_key_hash")
                    .SetName("Data key: hash")
                    .SetDescription("When enabled, the hashed value is added to the flow's data store using this key")
                    .SetDefault("")
                    .SetOrder(40));
  spec.AddField(nodespec::NewStringField("data_key_plaintext")
                    .SetName("Data key: plaintext")
                    .SetDescription("When enabled, the plaintext value is added to the flow's data store using this "
                                    "key")
                    .SetDefault("")
                    .SetOrder(50));
  return spec;
}

// Reports the first problem found. Unlike the run, it has no length check: the text here may still
// be an expression such as ${data:pw}, whose length says nothing about the final value.
Result<void> NodePasswordHash::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (config.GetStringField("input_plaintext", "").empty()) return Fail("plaintext input is required");
  const std::string algo = config.GetStringField("algo", "");
  if (algo.empty()) return Fail("hash algorithm is required");
  if (algo != kAlgoBcrypt) return Fail("invalid hash algorithm");
  // An empty key name is accepted and means that the value is not stored.
  if (auto r = x_store_get::CheckDataKey("data_key_hash", config.GetStringField("data_key_hash", "")); !r) return r;
  return x_store_get::CheckDataKey("data_key_plaintext", config.GetStringField("data_key_plaintext", ""));
}

Result<void> NodePasswordHash::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  const nodespec::TNodeConfig& c = Ctx.Config;
  const std::string plaintext = c.GetStringField("input_plaintext", "");
  // Sends a refusal on "error" and returns the result of sending, so a refused input is an
  // ordinary output and not a failed run.
  auto fail = [&](std::string text) {
    return nodespec::SendOutput(Ctx, "error", Json{{"ok", false}, {"error", std::move(text)}});
  };
  if (plaintext.empty()) return fail("plaintext input is empty");
  // bcrypt reads only 72 bytes: a longer plaintext is refused, never cut short.
  if (plaintext.size() > utils::kBcryptMaxPasswordBytes) return fail("plaintext input exceeds 72 bytes");
  if (ReadAlgo(c) != kAlgoBcrypt) return fail("invalid hash algorithm");
  Result<std::string> hash = utils::HashPassword(plaintext, utils::kBcryptCost);
  // Catches what the checks above let through: a plaintext with a NUL byte is short enough and not
  // empty, but the hasher refuses it.
  if (!hash) return fail(hash.error().message);

  Json out = {{"ok", true}};
  // The flags affect the output alone; the two data-store keys below work whether or not they are
  // set.
  if (c.GetBoolField("output_plaintext", false)) out["plaintext"] = plaintext;
  if (c.GetBoolField("output_hash", false)) out["hash"] = *hash;
  // Placed after the last refusal and before the send, so the values are in the store when the
  // output goes out.
  x_store_get::Record(Ctx, c.GetStringField("data_key_hash", ""), *hash);
  x_store_get::Record(Ctx, c.GetStringField("data_key_plaintext", ""), plaintext);
  return nodespec::SendOutput(Ctx, "out", std::move(out));
}

}  // namespace quelta::nodes::x_auth
