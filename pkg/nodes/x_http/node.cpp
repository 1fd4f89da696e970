/*
 * Turns one node execution into one HTTP exchange and one emitted record. RunWithContext copies
 * the configuration into the node's fields and calls Run, which builds a Request from them, has
 * addRequestBody pick the body, checks the finished fields, calls Exchange and fills a JSON record
 * from the response. The record then goes through PostProcessOutput, where a script may replace it
 * before it leaves on a port; an error returned on the way emits nothing. The fields must be
 * filled before Run, since Run and its helpers read them instead of the configuration. CheckConfig
 * and Spec use none of that state.
 */
#include "pkg/nodes/x_http/node.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "pkg/data/constructors.h"
#include "pkg/httpserver/request.h"
#include "pkg/jsvm/script_context.h"
#include "pkg/nodes/x_http/request_check.h"
#include "pkg/nodes/x_http/response_body.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/utils.h"

namespace quelta::nodes::x_http {
namespace {

// CheckConfig matches these exactly, so "get" is refused there although Run would turn it into
// upper case. Spec offers them as options in this order.
constexpr std::array<std::string_view, 8> kMethods = {"GET",  "POST", "PUT",     "PATCH",
                                                      "DELETE", "HEAD", "OPTIONS", "TRACE"};
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// Form encoding: letters, digits and "-_.~" as they are, a space as "+",
// every other byte as %XX.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps bytes above 127 positive, which isalnum and the table index below both
  // need. The two bytes of "é", C3 and A9, give "%C3%A9": C3 >> 4 is 12 ('C') and C3 & 15 is 3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// "a=1&b=x+y", names in sorted order (the map's).
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    // After the first pair the text holds at least a "=", even for an empty name, so only the
    // first pair goes without a separator.
    if (!out.empty()) out += '&';
    AppendEscaped(out, name);
    out += '=';
    AppendEscaped(out, value);
  }
  return out;
}

// The URL with the query parameters after its own query (which keeps its
// place and its parameters).
std::string WithQuery(const std::string& url, const std::map<std::string, std::string>& query) {
  if (query.empty()) return url;
  // The fragment is set aside first: a "?" inside it is no query, and parameters placed after it
  // would not be sent. "/p?a=1#x" with b=2 becomes "/p?a=1&b=2#x".
  const size_t hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  const size_t mark = head.find('?');
  // A "?" followed by nothing or only blanks counts as no query. It is then cut off and written
  // anew, so "/p" and "/p?" both give "/p?a=2" and no stray "&" appears.
  const bool ownQuery = mark != std::string::npos &&
                        head.find_first_not_of(" \t", mark + 1) != std::string::npos;
  if (!ownQuery) head = head.substr(0, mark) + '?';
  else head += '&';
  return head + FormEncode(query) + fragment;
}

// Response headers with their values joined by "; ".
Json collapseHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  // Grouping by name first lets a header that arrived several times become one entry, its values
  // in arrival order: Set-Cookie a=1 and b=2 end as "a=1; b=2".
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : headers) byName[name].push_back(value);
  Json out = Json::object();
  for (auto& [name, value] : utils::FlattenRequestHeaders(byName)) out[name] = std::move(value);
  return out;
}

// Whether the input is sent as raw text: a JSON string envelope with a given
// Content-Type that is not JSON.
bool allowPlainTextRequestBody(const data::Envelope& input, bool contentTypeGiven,
                               const std::string& contentType) {
  // Without a given type, or with one containing "application/json", the string goes out as JSON
  // with its quotes: hello is sent as "hello". The match is on a part of the value, so parameters
  // after the type do not matter.
  return input.IsJson() && input.Type == data::kTypeString && input.GetData().is_string() && contentTypeGiven &&
         contentType.find("application/json") == std::string::npos;
}

}  // namespace

// CheckConfig and RunWithContext both read the timeout through here, so the value that is
// validated is also the value that is used.
int64_t ConfiguredTimeoutMs(const nodespec::TNodeConfig& config) {
  return config.GetIntField("timeout_ms", kDefaultTimeoutMs);
}

Result<void> Node::CheckConfig(const nodespec::TNodeConfig& config) const {
  // The empty fallback makes a url that is missing and one that is not text fail the same way.
  if (config.GetStringField("url", "").empty()) return Fail("URL is required");
  const std::string method = config.GetStringField("method", "");
  if (method.empty()) return Fail("method is required");
  if (std::ranges::find(kMethods, method) == kMethods.end()) return Fail("unsupported request method: " + method);
  const std::string body = config.GetStringField("body", "");
  // The parse result is dropped. The body is later sent as the text that was typed, with its
  // spacing and key order.
  if (!body.empty() && !utils::ReadJson(body)) return Fail("request body contains invalid JSON");
  const int64_t timeout = ConfiguredTimeoutMs(config);
  // The value is already truncated here: 999.9 counts as 999 and fails, 20000.7 counts as 20000
  // and passes.
  if (timeout < kMinTimeoutMs || timeout > kMaxTimeoutMs) {
    // The limits are spelled out in this text, so it has to change together with kMinTimeoutMs and
    // kMaxTimeoutMs.
    return Fail("request timeout must be between 1000ms and 20000ms");
  }
  const size_t formCount = config.GetMapField("form_data", {}).size();
  const bool input = config.GetBoolField("sendInputData", false);
  // Body, form data and input data exclude one another. This rule covers the pairs with a body,
  // the next one the remaining pair. GET with a body source passes here and fails in
  // addRequestBody when the node runs.
  if (!body.empty() && (formCount > 0 || input)) {
    return Fail("request body cannot be used with form data or node input data");
  }
  if (input && formCount > 0) return Fail("node input data cannot be used with form data or a body");
  return {};
}

// The field keys are the contract with CheckConfig and RunWithContext, which read them by the same
// strings; a key renamed here alone would leave the others on their fallbacks.
nodespec::NodeSpec Node::Spec() const {
  using namespace nodespec;
  NodeSpec spec = CreateNodeSpec("http", "0", "HTTP Client", "Make HTTP requests");
  spec.IsModeAll();
  spec.SetReadsMeta(true);  // $meta of its scripts
  spec.AddAttachment(NewInputAttachment("in").SetName("Input", ""));
  spec.AddAttachment(NewOutputAttachment("out").SetName("Output", ""));
  spec.AddAttachment(NewOutputAttachment("error").SetName("Error", ""));
  spec.AddField(NewStringField("url").SetName("URL").SetDescription("The target URL").SetRequired(true)
                    .SetDefault("").SetOrder(0).EnableExpressions());
  TField method = NewOptionsField("method").SetName("Method")
                      .SetDescription("Request Method. All methods except GET may be configured with a request "
                                      "body, via node input, form data or JSON body.")
                      .SetRequired(true).SetDefault("GET").SetOrder(10);
  // AddOption's result has to be assigned back, and the field is added to the spec only once its
  // options are complete.
  for (std::string_view m : kMethods) method = method.AddOption(std::string(m), std::string(m), "");
  spec.AddField(method);
  spec.AddField(NewIntField("timeout_ms").SetName("Request Timeout")
                    .SetDescription("Defined in milliseconds. Accepts 1000 to 20000 (1-20 seconds). Default is "
                                    "10000 (10 seconds).")
                    .SetDefault(kDefaultTimeoutMs).SetOrder(11));
  // The on/off fields differ only in these values. Each `fallback` should agree with the one
  // RunWithContext passes for the same key: true for emitResponseBody, false for the rest.
  struct Flag {
    const char *key, *name, *description;
    bool fallback;
    int order;
  };
  for (const Flag& f : {
           Flag{"sendInputData", "Send input data",
                "Send the node input data as the request body. Forces the Content-Type header to "
                "'application/json'.", false, 20},
           Flag{"emitRequestUri", "Emit the request URI",
                "Include the request URI as part of the output. Forces the Content-Type header to "
                "'application/json'", false, 21},
           Flag{"emitResponseBody", "Emit Response Body", "Include the response body as part of the output.",
                true, 22},
           Flag{"emitResponseHeaders", "Emit Response Headers",
                "Include the response headers as part of the output.", false, 23},
           Flag{"allowInsecureCertificates", "Allow Insecure Certificates",
                "Disables strict TLS certificate validation. Use for self-signed certs, with caution.", false, 24},
       }) {
    spec.AddField(NewBoolField(f.key).SetName(f.name).SetDescription(f.description).SetDefault(f.fallback)
                      .SetOrder(f.order));
  }
  spec.AddField(NewStringField("basic_auth_username").SetName("Basic auth username")
                    .SetDescription("Used for HTTP basic authentication.").SetDefault("").SetOrder(30)
                    .EnableExpressions());
  spec.AddField(NewStringField("basic_auth_password").SetName("Basic auth password")
                    .SetDescription("Used for HTTP basic authentication.").SetDefault("").SetOrder(31)
                    .EnableExpressions());
  // This Accept default belongs to the spec only. RunWithContext falls back to an empty map, so a
  // configuration without `headers` gets no Accept from the node.
  spec.AddField(NewMapField("headers", "Header", "Name", "Value").SetName("Request Headers")
                    .SetDescription("Add any request headers here")
                    .SetDefault(Json{{"Accept", "application/json"}}).SetOrder(50).EnableExpressions());
  spec.AddField(NewMapField("query", "Query param", "Parameter", "Value").SetName("Query Parameters")
                    .SetDescription("Similarly-named query parameters given here will override parameters "
                                    "already present in the URL.")
                    .SetDefault(Json::object()).SetOrder(60).EnableExpressions());
  spec.AddField(NewMapField("form_data", "Form value", "Key", "Value").SetName("Form data")
                    .SetDescription("Values are automatically URL-encoded. Absent a custom Content-Type header, "
                                    "application/x-www-form-urlencoded is the default. Ignored for GET, HEAD "
                                    "and OPTIONS methods.")
                    .SetDefault(Json::object()).SetOrder(65).EnableExpressions());
  spec.AddField(NewIntField("success_status").SetValueType(std::string(kValueTypeInt), std::string(kStructureArray))
                    .SetName("Success status")
                    .SetDescription("If expected response status codes are not defined, any 2XX status is "
                                    "considered successful")
                    .SetDefault(Json::array()).SetOrder(70));
  spec.AddField(NewJSONField("body").SetName("Body").SetDescription("Manually specify JSON data to use as request body.")
                    .SetDefault("").SetOrder(80).EnableExpressions());
  spec.AddField(NewJavascriptField("jsAfter").SetName("Post-request code")
                    .SetDescription("Javascript code to execute after the request completes. Has access to same "
                                    "stores as the Javascript node.")
                    .SetRequired(true).SetDefault("").SetOrder(90));
  return spec;
}

Result<void> Node::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  // Taken from the member and not from the parameter, whose contents have just been moved away.
  const nodespec::TNodeConfig& c = Ctx.Config;
  Url = c.GetStringField("url", "");
  Method = c.GetStringField("method", "GET");
  // Out-of-range values are pulled to the nearest bound instead of failing the run: 500 becomes
  // 1000, 60000 becomes 20000.
  TimeoutMs = std::clamp(ConfiguredTimeoutMs(c), kMinTimeoutMs, kMaxTimeoutMs);
  sendInputData = c.GetBoolField("sendInputData", false);
  emitRequestUri = c.GetBoolField("emitRequestUri", false);
  emitResponseBody = c.GetBoolField("emitResponseBody", true);
  emitResponseHeaders = c.GetBoolField("emitResponseHeaders", false);
  allowInsecureCertificates = c.GetBoolField("allowInsecureCertificates", false);
  basicAuthUsername = c.GetStringField("basic_auth_username", "");
  basicAuthPassword = c.GetStringField("basic_auth_password", "");
  Headers = c.GetMapField("headers", {});
  Query = c.GetMapField("query", {});
  formData = c.GetMapField("form_data", {});
  SuccessStatus = c.GetIntArrayField("success_status", {});
  Body = c.GetStringField("body", "");
  jsAfter = c.GetStringField("jsAfter", "");
  // Needs the three body sources read above. When it is false, Run skips addRequestBody, so even a
  // POST goes out without a body.
  hasRequestBody = sendInputData || !Body.empty() || !formData.empty();
  return Run();
}

Result<void> Node::Run() {
  // Starting as not ok sends each early exit below to "error", unless the script decides
  // otherwise.
  Json result = {{"ok", false}};
  Request request;
  request.Timeout = std::chrono::milliseconds(TimeoutMs);
  request.ReadBody = emitResponseBody;
  if (allowInsecureCertificates) {
    request.Insecure = true;
    result["insecure"] = true;
  }
  request.Method = Method;
  std::ranges::transform(request.Method, request.Method.begin(), [](unsigned char ch) { return std::toupper(ch); });
  request.Url = WithQuery(Url, Query);
  bool userAgentGiven = false;
  bool contentTypeGiven = false;
  for (const auto& [name, value] : Headers) {
    // Names that differ only in case meet in one entry, and the later one in map order wins.
    // "accept" sorts after "Accept", so its value is the one sent.
    request.Headers[httpserver::CanonicalHeaderName(name)] = value;
    if (httpserver::EqualsIgnoreCase(name, "user-agent")) userAgentGiven = true;
    if (httpserver::EqualsIgnoreCase(name, "content-type")) {
      CustomContentType = value;
      // Kept apart from the value because a Content-Type given as empty text still counts as
      // given.
      contentTypeGiven = true;
    }
  }
  // A field whose bytes would break the request fails the node before anything is sent.
  auto refuse = [&](const Error& why) {
    result["error"] = why.message;
    return PostProcessOutput(std::move(result));
  };
  // Must come before the encoding below, since Base64 would hide the bytes from
  // CheckRequestFields. A colon matters too: "u:v" with password "p" would be read back as user
  // "u" with password "v:p".
  if (auto ok = CheckBasicAuthUsername(basicAuthUsername); !ok) return refuse(ok.error());
  // Either half is enough: an empty user with password "pw" encodes ":pw". The result replaces an
  // Authorization given in `headers`.
  if (!basicAuthUsername.empty() || !basicAuthPassword.empty()) {
    request.Headers["Authorization"] = "Basic " + utils::Base64Encode(basicAuthUsername + ":" + basicAuthPassword);
  }
  if (!userAgentGiven) request.Headers["User-Agent"] = "quelta";
  if (hasRequestBody) {
    // Unlike a refusal, this returns the error itself, so no record is emitted and the script does
    // not run.
    if (auto ok = addRequestBody(request, contentTypeGiven); !ok) return ok;
  }
  // Runs once the headers and the body are in place, so it also sees the multipart part names.
  // Moving it up would let later additions pass unchecked.
  if (auto ok = CheckRequestFields(request); !ok) return refuse(ok.error());

  Result<Response> response = Exchange(request);
  // With no response there is no status to report; the record keeps `ok` and `error`, plus
  // `insecure` when that was set.
  if (!response) {
    result["error"] = response.error().message;
    return PostProcessOutput(std::move(result));
  }
  const long code = response->StatusCode;
  // A list replaces the 2xx rule entirely: with [404], a 404 is ok and a 200 is not. Only the list
  // case adds an error text.
  if (!SuccessStatus.empty()) {
    const bool listed = std::ranges::find(SuccessStatus, code) != SuccessStatus.end();
    result["ok"] = listed;
    if (!listed) result["error"] = "unexpected response status code";
  } else {
    result["ok"] = code >= 200 && code <= 299;
  }
  result["status_text"] = response->StatusText;
  result["status_code"] = code;
  // The configured URL, without the parameters from `query`.
  if (emitRequestUri) result["uri"] = Url;
  // With neither a type nor a positive declared length, the record gets no body entries at all.
  if (emitResponseBody && (!response->ContentType.empty() || response->DeclaredLength.value_or(0) > 0)) {
    // Exchange leaves such a body unread, so the length alone decides: 300000 is above 262144. The
    // text replaces a status error set earlier, while `ok` stays as it was.
    if (response->DeclaredLength.value_or(0) > static_cast<int64_t>(kMaxBodyBytes)) {
      result["error"] = kBodyTooLarge;
    } else {
      readResponseBody(*response, result);
    }
  }
  if (emitResponseHeaders) result["response_headers"] = collapseHeaders(response->Headers);
  return PostProcessOutput(std::move(result));
}

Result<void> Node::addRequestBody(Request& request, bool contentTypeGiven) {
  if (Method == "GET") return Fail("method GET does not support a request body");
  auto contentType = [&](const char* fallback) {
    // A given type is already among the headers and stays; the fallback only fills the gap.
    if (!contentTypeGiven) request.Headers["Content-Type"] = fallback;
  };
  if (!Body.empty()) {
    request.Kind = Request::BodyKind::Raw;
    request.Body = Body;
    contentType(kJsonContentType);
    return {};
  }
  if (!formData.empty()) {
    // Only this exact value selects multipart. Other given types end in the URL-encoded branch,
    // which overwrites them because the body is form-encoded in any case.
    if (contentTypeGiven && CustomContentType == "multipart/form-data") {
      request.Kind = Request::BodyKind::Multipart;
      request.Parts = formData;
      request.Headers.erase("Content-Type");  // the client writes it with the boundary
    } else {
      request.Kind = Request::BodyKind::Raw;
      request.Body = FormEncode(formData);
      request.Headers["Content-Type"] = kFormContentType;
    }
    return {};
  }
  // Reached only for sendInputData: Run calls this method when some source is set, and the other
  // two were empty.
  const data::Envelope& input = Ctx.InputEnv;
  if (!input.IsJson()) return Fail("non-JSON node input data is not supported");
  request.Kind = Request::BodyKind::Raw;
  if (allowPlainTextRequestBody(input, contentTypeGiven, CustomContentType)) {
    request.Body = input.GetData().get<std::string>();
    return {};
  }
  Result<std::string> text = utils::WriteJson(input.GetData());
  if (!text) return Fail("failed to serialize node input data to JSON: " + text.error().message);
  request.Body = std::move(*text);
  contentType(kJsonContentType);
  return {};
}

Result<void> Node::PostProcessOutput(Json result) {
  // Read before the record is moved, and kept as the port for script results that do not name one.
  std::string port = result["ok"] == true ? "out" : "error";
  Json out = std::move(result);
  if (!jsAfter.empty()) {
    const nodespec::TEngineContext& e = Ctx.EngineCtx;
    // The script borrows the stores through plain pointers whose owners stay in Ctx, and it takes
    // over the record, which is why `out` is assigned again from the result.
    jsvm::NodeScript script{{e.StoreMeta.get(), e.StoreVars.get(), e.StoreData.get(), e.StoreWeb.get(),
                             e.StoreBrand.get()},
                            e.EngineLock, std::move(out), Ctx.InputEnv.GetStoreValue()};
    Result<Json> value = jsvm::RunNodeScript(std::move(script), jsAfter);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    // Only a boolean `ok` in an object changes the port. After a 500, a script result of [1, 500]
    // still leaves on "error"; after a 200, {ok: 'no'} still leaves on "out".
    if (out.is_object()) {
      if (auto ok = out.find("ok"); ok != out.end() && ok->is_boolean()) port = ok->get<bool>() ? "out" : "error";
    }
  }
  Result<data::Envelope> env = data::FromJsonInterface(data::kOriginNode, std::move(out));
  if (!env) return Fail("[nodeError] output data contains one or more values that cannot be serialized as JSON");
  Ctx.OutputFn(port, *env);
  return {};
}

}  // namespace quelta::nodes::x_http
