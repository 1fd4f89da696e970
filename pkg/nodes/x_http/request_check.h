#pragma once
// The check of a request's fields before anything is sent: flow data that
// reaches the wire unencoded (the method, the URL, header names and values,
// multipart part names, the basic-auth user name) must not end a line or the
// header block there, or a caller could add headers or a request of their own.

#include <string_view>

#include "pkg/nodes/x_http/exchange.h"
#include "pkg/utils/error.h"

namespace quelta::nodes::x_http {

// Whether `text` is an HTTP token (RFC 9110 5.6.2): one or more of letters,
// digits and "!#$%&'*+-.^_`|~".
bool IsHttpToken(std::string_view text);

// Succeeds when every field of `request` can go out as it is. Fails, naming the
// field, with "request method is not an HTTP token", "URL contains a CR, LF or
// NUL byte", "header name is not an HTTP token", "header \"<name>\" value
// contains a CR, LF or NUL byte" or "form data name contains a CR, LF or NUL
// byte". Query and urlencoded form values are encoded and need no check.
Result<void> CheckRequestFields(const Request& request);

// Succeeds for a user name that can go into basic credentials: fails with
// "basic auth username contains a CR, LF or NUL byte" or "basic auth username
// contains ':'" (the colon separates it from the password).
Result<void> CheckBasicAuthUsername(std::string_view username);

}  // namespace quelta::nodes::x_http
