/*
 * Declares the node's settings, checks them, and at run time takes a token from one member of the
 * input object, decodes it and, in verify mode, checks its signature and time claims. Control runs
 * in a fixed order: input, decoding, mode, and for verify the settings, the allowed method, the
 * key, the signature and then the clock. ChooseKey maps the token's method to the one setting that
 * can verify it, so a secret and a public key are never exchanged. Refusals leave as data on the
 * error port through the stored Ctx, which must be set before anything is sent.
 */
#include "pkg/nodes/x_jwt_parse/node.h"

#include <chrono>

#include "pkg/data/constructors.h"
#include "pkg/nodespec/send_output.h"
#include "pkg/utils/times.h"

namespace quelta::nodes::x_jwt_parse {
namespace {

namespace jose = utils::jose;

// A missing setting reads as empty text, so callers need only one test for "not configured".
std::string Text(const nodespec::TNodeConfig& c, std::string_view key) { return c.GetStringField(key, ""); }

// A public key of `kind`, or `missing` when none is configured.
Result<jose::Key> PublicKey(const std::string& pem, jose::PublicKeyKind kind, const char* missing) {
  // Tested before the PEM reader runs, so an unset key is reported by the method's own message and
  // not as malformed PEM.
  if (pem.empty()) return Fail(missing);
  return jose::PublicKeyFromPem(pem, kind);
}

}  // namespace

nodespec::NodeSpec Node::Spec() const {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("jwt_parse", "0", "JWT Parse", "Parse and/or verify a JWT");
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", ""));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", ""));
  spec.AddField(nodespec::NewStringField("input_key")
                    .SetName("Input Key")
                    .SetDescription("Read the input JWT from this key/property in the input data")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(1));
  spec.AddField(
      nodespec::NewOptionsField("mode")
          .SetName("Mode")
          .SetDescription("Select the mode of operation")
          .SetRequired(true)
          .SetDefault("parse")
          .SetOrder(2)
          .AddOption("Parse and verify", "verify", "Verify the JWT signature")
          .AddOption("Parse only (NO VERIFICATION!)", "parse", "Parse the JWT without verifying the signature"));
  // Held in a local until the loops below have appended their options; the spec receives the
  // finished field.
  nodespec::TField allowed = nodespec::NewOptionsField("allowed_method")
                                 .SetName("Allowed Signing Method")
                                 .SetDescription("If set, the JWT must have been signed with this method")
                                 .SetDefault("auto")
                                 .SetOrder(3)
                                 .AddOption("Auto", "auto", "");
  const std::pair<const char*, const char*> kinds[] = {{"HS", " (symmetric HMAC)"},
                                                       {"ES", " (asymmetric ECDSA)"},
                                                       {"RS", " (asymmetric RSA)"},
                                                       {"PS", " (asymmetric RSA-PSS)"}};
  for (const auto& [prefix, kind] : kinds) {
    for (const char* bits : {"256", "384", "512"}) {
      // "HS" and "256" give the value "HS256". The value must match the token's "alg" letter for
      // letter, because RunWithContext compares the two as strings.
      const std::string method = std::string(prefix) + bits;
      allowed = allowed.AddOption(method + kind, method, "");
    }
  }
  spec.AddField(allowed.AddOption("EdDSA (Ed25519)", "EdDSA", ""));
  spec.AddField(nodespec::NewStringField("secret")
                    .SetName("Secret")
                    .SetDescription("The secret to use for symmetric signing method verification")
                    .SetDefault("")
                    .SetOrder(3));
  spec.AddField(nodespec::NewStringField("public_key")
                    .SetName("Public Key")
                    .SetDescription("For asymmetric signing methods, the public key in PEM format")
                    .SetUiType(std::string(nodespec::kUiTextarea))
                    .SetDefault("")
                    .SetOrder(4));
  return spec;
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  // A missing or non-text input_key passes here; the run reports it.
  if (const Json* key = config.Find("input_key");
      key && key->is_string() && key->get_ref<const std::string&>().empty()) {
    return Fail("input_key is required");
  }
  // A missing mode counts as verify here, so {"input_key":"t"} alone is refused for want of a key.
  const std::string mode = config.GetStringField("mode", "verify");
  if (mode != "verify" && mode != "parse") return Fail("invalid mode: " + mode);
  // One of the two is enough: which one is needed depends on the token's method, known only at run
  // time, where ChooseKey reports the missing one.
  if (mode == "verify" && Text(config, "secret").empty() && Text(config, "public_key").empty()) {
    return Fail("secret or public key is required for verification");
  }
  return {};
}

Result<void> Node::outputErrorEnv(const std::string& message) const {
  return nodespec::SendOutput(Ctx, "error", Json{{"ok", false}, {"error", message}});
}

Result<jose::Key> ChooseKey(const jose::Token& token, const std::string& secret, const std::string& publicKey) {
  if (token.Alg.empty()) return Fail("could not determine token signing method");
  const std::optional<jose::Alg> alg = jose::AlgFromName(token.Alg);
  if (!alg) return Fail("unsupported signing method: " + token.Alg);
  switch (*alg) {
    case jose::Alg::HS256:
    case jose::Alg::HS384:
    case jose::Alg::HS512:
      if (secret.empty()) return Fail("secret is required for HMAC verification");
      // The configured text is handed over as it stands, with no base64 decoding on the way.
      return jose::Key::Secret(secret);
    case jose::Alg::ES256:
    case jose::Alg::ES384:
    case jose::Alg::ES512:
      return PublicKey(publicKey, jose::PublicKeyKind::Ec, "public key is required for ECDSA verification");
    case jose::Alg::RS256:
    case jose::Alg::RS384:
    case jose::Alg::RS512:
      return PublicKey(publicKey, jose::PublicKeyKind::Rsa, "public key is required for RSA verification");
    case jose::Alg::PS256:
    case jose::Alg::PS384:
    case jose::Alg::PS512:
      // RS* and PS* take the same kind of RSA key and differ here only in the message; the padding
      // follows from the method given to VerifySignature.
      return PublicKey(publicKey, jose::PublicKeyKind::Rsa, "public key is required for RSA-PSS verification");
    case jose::Alg::EdDSA:
      return PublicKey(publicKey, jose::PublicKeyKind::Ed25519, "public key is required for EdDSA verification");
    case jose::Alg::None:
      break;
  }
  return Fail("cannot perform verification on unsigned token");
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  // Stored first because outputErrorEnv and emit both send through Ctx. The config reference below
  // is taken from the member, since the parameter has been moved from.
  Ctx = std::move(ctx);
  const nodespec::TNodeConfig& c = Ctx.Config;
  const std::string inputKey = Text(c, "input_key");
  if (inputKey.empty()) return outputErrorEnv("no input key specified");
  if (!Ctx.InputEnv.IsJsonObject()) return outputErrorEnv("input data must be a JSON object");
  const Json& input = Ctx.InputEnv.GetData();
  auto member = input.find(inputKey);
  if (member == input.end()) return outputErrorEnv("input key '" + inputKey + "' does not exist");
  if (!member->is_string()) return outputErrorEnv("input key '" + inputKey + "' must be a string");

  auto token = jose::Decode(member->get_ref<const std::string&>());
  if (!token) return outputErrorEnv("failed to parse JWT: " + token.error().message);
  // The header must name a known method (or "none") even when nothing is verified.
  if (token->Alg.empty()) return outputErrorEnv("failed to parse JWT: could not determine token signing method");
  // Beyond the message, this check guarantees that AlgFromName has a value when it is dereferenced
  // for VerifySignature below.
  if (!jose::AlgFromName(token->Alg))
    return outputErrorEnv("failed to parse JWT: unsupported signing method: " + token->Alg);

  // Read only after decoding, so a malformed token is reported ahead of a bad mode. A missing mode
  // is empty text here and is refused.
  const std::string mode = Text(c, "mode");
  if (mode != "parse" && mode != "verify") return outputErrorEnv("invalid mode: " + mode);
  // Starts as a failure; ok and verified turn true only on the paths that earn them, so a record
  // sent early cannot claim success.
  Json result = {
      {"ok", false}, {"header", token->Header}, {"claims", token->Claims}, {"mode", mode}, {"verified", false}};
  // Moves the record out, so it must be the last use of result on each path.
  auto emit = [&](const char* port) {
    Ctx.OutputFn(port, data::FromJsonInterfaceMustParse(data::kOriginNode, std::move(result)));
    return Result<void>{};
  };
  // Returns before any key setting or allowed_method is read, so those have no effect in parse
  // mode.
  if (mode == "parse") {
    result["ok"] = true;
    result["warning"] = "token not verified";
    return emit("out");
  }

  const std::string secret = Text(c, "secret");
  const std::string publicKey = Text(c, "public_key");
  const std::string allowed = Text(c, "allowed_method");
  if (secret.empty() && publicKey.empty()) return outputErrorEnv("no secret or public key available for verification");
  if (allowed.empty()) return outputErrorEnv("allowed method is required for verification");
  // An exact, case-sensitive comparison: "hs256" refuses an HS256 token. It comes before the key
  // choice, so a refused method never reaches a key.
  if (allowed != "auto" && allowed != token->Alg) {
    result["error"] = "signing method " + token->Alg + " not allowed, expected " + allowed;
    return emit("error");
  }
  // The key and the verification follow the token's method, which is either
  // the allowed one or (auto) one whose key kind is configured: an RSA public
  // key never stands in for an HMAC secret, and "none" never verifies.
  auto key = ChooseKey(*token, secret, publicKey);
  // A failed key choice is turned into a failed verification, so both kinds of refusal share the
  // single error exit below.
  Result<void> verified = key ? jose::VerifySignature(*token, *jose::AlgFromName(token->Alg), *key)
                              : Result<void>(std::unexpected(key.error()));
  // Time claims are judged only once the signature holds, so an expired token with a bad signature
  // is reported for its signature.
  if (verified) verified = jose::CheckTimeClaims(token->Claims, utils::UnixSeconds(std::chrono::system_clock::now()));
  if (!verified) return outputErrorEnv("parsing or verification failed: " + verified.error().message);
  result["ok"] = true;
  result["verified"] = true;
  return emit("out");
}

}  // namespace quelta::nodes::x_jwt_parse
