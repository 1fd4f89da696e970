/*
 * Fills the result record in one pass: conversion and cutting come before the content type selects
 * parsing, plain text or an error. The cut is reported last, so it replaces a parse or type error.
 */
#include "pkg/nodes/x_http/response_body.h"

#include "pkg/nodes/x_http/charset.h"

namespace quelta::nodes::x_http {

void readResponseBody(const Response& response, Json& record) {
  if (!response.ReadError.empty()) {
    record["error"] = "could not read response body: " + response.ReadError;
    return;
  }
  std::string text = ToUtf8(response.ContentType, response.Body);
  // Must be worked out before the resize, after which the size no longer exceeds the limit.
  const bool cut = response.Cut || text.size() > kMaxBodyBytes;
  if (text.size() > kMaxBodyBytes) text.resize(kMaxBodyBytes);
  if (text.empty()) return;
  record["body_bytes"] = text.size();
  record["isJson"] = false;
  const std::string& type = response.ContentType;
  // Tested before the text types, so "text/json" is parsed rather than stored as a string.
  if (type.find("json") != std::string::npos) {
    if (Result<Json> value = utils::ReadFirstJson(text)) {
      record["body"] = std::move(*value);
      record["isJson"] = true;
    } else {
      record["error"] = "could not parse response body as JSON";
    }
  } else if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos ||
             type.find("text") != std::string::npos) {
    record["body"] = std::move(text);
  } else {
    record["error"] = "response body is unsupported, or could not be read as text";
  }
  // A cut body is never passed on as if it were whole.
  if (cut) record["error"] = kBodyTooLarge;
}

}  // namespace quelta::nodes::x_http
