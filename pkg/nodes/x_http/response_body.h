#pragma once
// The response body as the result record carries it.

#include "pkg/nodes/x_http/exchange.h"
#include "pkg/utils/json.h"

namespace quelta::nodes::x_http {

inline constexpr const char* kBodyTooLarge = "response body > 256 KiB limit";

// Converts the body to UTF-8 (ToUtf8), keeps at most kMaxBodyBytes of it and
// classifies it by the Content-Type into `record`: body_bytes, isJson and body,
// or an error text. A read failure sets only the error; an empty body adds
// nothing; a body longer than the limit keeps its first kMaxBodyBytes and is
// reported with kBodyTooLarge. Never changes `ok`.
void readResponseBody(const Response& response, Json& record);

}  // namespace quelta::nodes::x_http
