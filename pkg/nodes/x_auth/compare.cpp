/*
 * Checks a configured plaintext against a configured bcrypt hash and reports the verdict as data.
 * The configuration check and the run test their inputs separately, because a value can be present
 * as an expression and still be empty when the run reads it. In the run, every refusal comes
 * before the comparison and before the data store is touched, so "error" means that nothing was
 * compared or recorded.
 */
#include "pkg/nodes/x_auth/compare.h"

#include <optional>
#include <string>

#include "pkg/nodes/x_auth/common.h"
#include "pkg/nodes/x_store_get/store_rules.h"
#include "pkg/nodespec/send_output.h"
#include "pkg/utils/bcrypt.h"

namespace quelta::nodes::x_auth {

nodespec::NodeSpec NodePasswordCompare::Spec() const {
  nodespec::NodeSpec spec =
      PasswordNodeSpec("password_compare", "Password Compare", "Compare a plaintext password with a hash");
  spec.AddField(PlaintextField());
  spec.AddField(nodespec::NewStringField("input_hash")
                    .SetName("Hash input")
                    .SetDescription("Use a variable expression to use a value from data (${data:hashed} or input "
                                    "(${in:hashed}) stores")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(1));
  spec.AddField(AlgoField("Which type of hashing algorithm to use"));
  spec.AddField(nodespec::NewStringField("data_key_match")
                    .SetName("Data key: match")
                    .SetDescription("When enabled, the comparison output value is added to the flow's data store "
                                    "using this key")
                    .SetDefault("")
                    .SetOrder(20));
  return spec;
}

// Stops at the first problem, so the order of the checks decides which message is reported.
Result<void> NodePasswordCompare::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (config.GetStringField("input_plaintext", "").empty()) return Fail("plaintext input is required");
  if (config.GetStringField("input_hash", "").empty()) return Fail("hash input is required");
  const std::string algo = config.GetStringField("algo", "");
  if (algo.empty()) return Fail("hash algorithm is required");
  if (algo != kAlgoBcrypt) return Fail("invalid hash algorithm");
  // The first argument is the name shown in the message: the key "m!" gives "invalid
  // dataKeyMatch".
  return x_store_get::CheckDataKey("dataKeyMatch", config.GetStringField("data_key_match", ""));
}

Result<void> NodePasswordCompare::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  const nodespec::TNodeConfig& c = Ctx.Config;
  const std::string plaintext = c.GetStringField("input_plaintext", "");
  const std::string hash = c.GetStringField("input_hash", "");
  // Uses the member Ctx, so it has to come after the move above; the parameter ctx is no longer
  // usable by then.
  auto fail = [&](std::string text) {
    return nodespec::SendOutput(Ctx, "error", Json{{"match", false}, {"error", std::move(text)}});
  };
  if (plaintext.empty()) return fail("plaintext input is empty");
  if (hash.empty()) return fail("hash input is empty");
  if (ReadAlgo(c) != kAlgoBcrypt) return fail("invalid hash algorithm");
  // bcrypt reads only 72 bytes: a longer plaintext would match the hash of its start.
  if (plaintext.size() > utils::kBcryptMaxPasswordBytes) return fail("plaintext input exceeds 72 bytes");
  // The hash may come from the caller, and its cost decides the work: each step doubles it.
  if (std::optional<int> cost = utils::BcryptHashCost(hash); cost && *cost > kMaxCompareCost) {
    // A cost of 16 still runs and 17 is refused. A text without a readable cost passes this check
    // and ends as a plain non-match.
    return fail("hash cost " + std::to_string(*cost) + " exceeds the maximum of " + std::to_string(kMaxCompareCost));
  }

  Json out = Json::object();
  // Only a hint: the comparison still runs, so a 61-byte hash gives both the warning and its
  // verdict.
  if (hash.size() > 60) out["warning"] = "input hash exceeds typical 60 bytes";
  const bool match = utils::CheckPasswordHash(plaintext, hash);
  out["match"] = match;
  // Records false as well as true, before the output is sent. With no key configured, nothing is
  // stored.
  x_store_get::Record(Ctx, c.GetStringField("data_key_match", ""), match);
  return nodespec::SendOutput(Ctx, "out", std::move(out));
}

}  // namespace quelta::nodes::x_auth
