/*
 * Builds a set of JWT claims, signs them and sends the compact token on "out". A run takes the
 * registered claims from getClaims, merges in either the custom claims text or the node input,
 * picks the algorithm and key, and then signs; the first step that fails sends its message on
 * "error" and ends the run. CheckConfig tests the configuration without building a token, and the
 * run repeats the parsing and the method test for itself. getClaims and outputErrorEnv read the
 * Ctx member, so RunWithContext has to store the context before it calls them.
 */
#include "pkg/nodes/x_jwt_create/node.h"

#include <chrono>

#include "pkg/data/constructors.h"
#include "pkg/nodespec/send_output.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/times.h"

namespace quelta::nodes::x_jwt_create {
namespace {

namespace jose = utils::jose;

// The accepted names, matched with exact case, so "hs256" is refused. Spec builds its options from
// this list in the same order, and the run counts on AlgFromName knowing each name here.
constexpr std::string_view kMethods[] = {"none", "HS256", "HS384", "HS512", "ES256", "ES384", "ES512"};

bool IsMethod(std::string_view m) {
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}
bool IsHmac(std::string_view m) { return m.starts_with("HS"); }
bool IsEcdsa(std::string_view m) { return m.starts_with("ES"); }

std::string Text(const nodespec::TNodeConfig& c, std::string_view key) { return c.GetStringField(key, ""); }

// The custom claims text as a JSON object, with the texts of both checks.
Result<Json> ReadCustomClaims(const std::string& text) {
  auto env = data::FromJsonBytes(data::kOriginNode, text);
  if (!env) return Fail("failed to parse 'custom_claims' as JSON", env.error());
  if (!env->GetData().is_object()) return Fail("'custom_claims' must be a valid JSON object");
  return env->GetData();
}

// Adds every member of `extra` to `claims`; a name already there fails.
Result<void> MergeClaims(Json& claims, const Json& extra) {
  for (const auto& [name, value] : extra.items()) {
    // Names merged before the clash stay in `claims`, so a caller must drop the object on failure,
    // as the run does by returning at once.
    if (claims.contains(name)) return Fail("claim '" + name + "' already exists");
    claims[name] = value;
  }
  return {};
}

// Now plus the duration `text`, in whole Unix seconds. Whole seconds and the
// rest are added apart: a duration near the parser's limit (about 292 years)
// would overflow the nanosecond count of a time point.
Result<int64_t> SecondsFromNow(const std::string& text, std::string_view claim) {
  using namespace std::chrono;
  auto d = utils::ParseDuration(text);
  if (!d) return Fail("failed to parse '" + std::string(claim) + "' duration", d.error());
  const nanoseconds now = system_clock::now().time_since_epoch();
  const seconds whole = duration_cast<seconds>(now) + duration_cast<seconds>(*d);
  // Both remainders are below one second in size, so their sum cannot overflow. Floor rather than
  // truncation keeps negative sums right: at 100.2 s with "-1.5s" the whole parts give 99, the
  // rest is -0.3 s and floors to -1, and the result is 98, the floor of 98.7.
  return (whole + floor<seconds>(now % 1s + *d % 1s)).count();
}

}  // namespace

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("jwt_create", "0", "JWT Create", "Create and sign a JWT");
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", ""));

  nodespec::TField method = nodespec::NewOptionsField("signing_method")
                                .SetName("Signing Method")
                                .SetDescription("Select a JWT signing method")
                                .SetRequired(true)
                                .SetDefault("none")
                                .SetOrder(1)
                                .AddOption("None", "none", "");
  for (std::string_view m : kMethods) {
    // "none" is already the first option, with its own label, and would otherwise be listed twice.
    if (m == "none") continue;
    const std::string kind = IsHmac(m) ? " (symmetric HMAC)" : " (asymmetric ECDSA)";
    method = method.AddOption(std::string(m) + kind, std::string(m), "");
  }
  spec.AddField(method);
  auto text = [](const char* key, const char* name, const char* description, int64_t order) {
    return nodespec::NewStringField(key).SetName(name).SetDescription(description).SetDefault("").SetOrder(order);
  };
  auto flag = [](const char* key, const char* name, const char* description, int64_t order, bool byDefault) {
    return nodespec::NewBoolField(key).SetName(name).SetDescription(description).SetDefault(byDefault).SetOrder(order);
  };
  spec.AddField(text("secret", "Secret", "The secret key to use for symmetric signing", 2));
  spec.AddField(text("private_key", "Private Key", "For asymmetric signing methods, the private key in PEM format", 3)
                    .SetUiType(std::string(nodespec::kUiTextarea)));
  spec.AddField(text("iss", "Issuer", "Value of the 'iss' registered claim", 100));
  spec.AddField(text("sub", "Subject", "Value of the 'sub' registered claim", 101));
  spec.AddField(text("aud", "Audience", "Value of the 'aud' registered claim", 102));
  spec.AddField(text("exp", "Expiration", "Value of the 'exp' registered claim", 103));
  spec.AddField(text("nbf", "Not Before", "Value of the 'nbf' registered claim", 104));
  spec.AddField(flag("add_iat", "Include Issued At", "Automatically set the value of the 'iat' registered claim to now",
                     105, true));
  spec.AddField(text("jti", "JWT ID", "Value of the 'jti' registered claim", 106));
  spec.AddField(
      flag("enable_node_input", "Enable Node Input", "If enabled, accept claims from node input", 107, false));
  spec.AddField(
      text("custom_claims", "Custom claims", "Specify as JSON. Cannot be used with 'Enable Node Input' setting", 108)
          .SetUiType(std::string(nodespec::kUiJson)));
  spec.AddField(flag("output_header", "Output Header", "Include the JWT header in the output", 200, false));
  spec.AddField(flag("output_claims", "Output Claims", "Include the JWT claims in the output", 201, false));
  return spec;
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  const std::string method = Text(config, "signing_method");
  if (method.empty()) return Fail("no signing method specified");
  if (!IsMethod(method)) return Fail("invalid signing method: " + method);
  const bool hasSecret = !Text(config, "secret").empty();
  const bool hasKey = !Text(config, "private_key").empty();
  // The secret is tested before the key, so a configuration with both set reports the secret. For
  // the HMAC and ECDSA methods just the missing credential is an error; a surplus one of the other
  // kind passes.
  if (method == "none" && hasSecret) return Fail("signing method 'none' does not require (or allow) a secret");
  if (method == "none" && hasKey) return Fail("signing method 'none' does not require (or allow) a private key");
  if (IsHmac(method) && !hasSecret) return Fail("signing method '" + method + "' requires a secret");
  if (IsEcdsa(method) && !hasKey) return Fail("signing method '" + method + "' requires a private key");
  const bool nodeInput = config.GetBoolField("enable_node_input", false);
  const std::string custom = Text(config, "custom_claims");
  if (nodeInput && !custom.empty()) return Fail("cannot use both 'enable_node_input' and 'custom_claims'");
  if (!custom.empty()) {
    // The parsed claims are thrown away here; the run parses the text again.
    if (auto claims = ReadCustomClaims(custom); !claims) return std::unexpected(claims.error());
  }
  // Here nbf comes before exp, while getClaims takes exp first, so with two bad durations the
  // check and the run name different claims.
  for (const char* claim : {"nbf", "exp"}) {
    const std::string d = Text(config, claim);
    if (d.empty()) continue;
    if (auto ok = utils::ParseDuration(d); !ok) {
      return Fail("failed to parse '" + std::string(claim) + "' duration", ok.error());
    }
  }
  return {};
}

Result<Json> Node::getClaims() const {
  const nodespec::TNodeConfig& c = Ctx.Config;
  Json claims = Json::object();
  for (const char* name : {"iss", "sub", "aud"}) {
    // An empty setting leaves the claim out instead of writing "", which also keeps the name free
    // for custom claims or node input to supply.
    if (std::string v = Text(c, name); !v.empty()) claims[name] = v;
  }
  for (const char* name : {"exp", "nbf"}) {
    const std::string d = Text(c, name);
    if (d.empty()) continue;
    auto at = SecondsFromNow(d, name);
    if (!at) return std::unexpected(at.error());
    claims[name] = *at;
  }
  // The default applies to a value that is not a boolean too, so "no" as a text still adds iat.
  if (c.GetBoolField("add_iat", true)) {
    claims["iat"] = utils::UnixSeconds(std::chrono::system_clock::now());
  }
  if (std::string jti = Text(c, "jti"); !jti.empty()) claims["jti"] = jti;
  return claims;
}

Result<void> Node::outputErrorEnv(const std::string& message) const {
  return nodespec::SendOutput(Ctx, "error", Json{{"ok", false}, {"error", message}});
}

Result<utils::jose::Key> privatKeyStringToInternal(const std::string& pem) {
  auto der = jose::FirstPemBlock(pem);
  // A text without a PEM block has no further reason to report; a block that does not decode as
  // SEC 1 carries the decoder's reason along.
  if (!der) return Fail("failed to parse private key");
  auto key = jose::EcPrivateKeyFromSec1(*der);
  if (!key) return Fail("failed to parse private key", key.error());
  return key;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  // This reference points into the member, so Ctx must be filled first and not be replaced during
  // the run.
  const nodespec::TNodeConfig& c = Ctx.Config;
  auto claims = getClaims();
  if (!claims) return outputErrorEnv("failed to get claims: " + claims.error().message);

  const std::string custom = Text(c, "custom_claims");
  // The custom claims text wins over node input if both are set, and the input is then not looked
  // at.
  if (!custom.empty()) {
    auto extra = ReadCustomClaims(custom);
    if (!extra) return outputErrorEnv(extra.error().message);
    if (auto ok = MergeClaims(*claims, *extra); !ok) return outputErrorEnv(ok.error().message);
  } else if (c.GetBoolField("enable_node_input", false)) {
    if (!Ctx.InputEnv.IsJsonObject()) return outputErrorEnv("input must be a valid JSON object");
    if (auto ok = MergeClaims(*claims, Ctx.InputEnv.GetData()); !ok) return outputErrorEnv(ok.error().message);
  }

  const std::string method = Text(c, "signing_method");
  if (method.empty()) return outputErrorEnv("no signing method specified");
  // This test must come before the next line, which dereferences the AlgFromName result without
  // looking at it.
  if (!IsMethod(method)) return outputErrorEnv("invalid signing method");
  const jose::Alg alg = *jose::AlgFromName(method);
  // The secret's bytes are used as they are, with no decoding. For "none" this is just an empty
  // key to pass along, and for HMAC an empty secret comes back as an error from Sign.
  jose::Key key = jose::Key::Secret(Text(c, "secret"));
  if (IsEcdsa(method)) {
    auto ec = privatKeyStringToInternal(Text(c, "private_key"));
    if (!ec) return outputErrorEnv(ec.error().message);
    key = std::move(*ec);
  }
  auto token = jose::Sign(*claims, alg, key);
  if (!token) return outputErrorEnv("token signing failed: " + token.error().message);

  Json out = {{"ok", true}, {"jwt", *token}};
  if (c.GetBoolField("output_header", false)) out["header"] = jose::Header(alg);
  // The claims are moved out here, so signing has to be done by now and nothing after this may
  // read them.
  if (c.GetBoolField("output_claims", false)) out["claims"] = std::move(*claims);
  Ctx.OutputFn("out", data::FromJsonInterfaceMustParse(data::kOriginNode, std::move(out)));
  return {};
}

}  // namespace quelta::nodes::x_jwt_create
