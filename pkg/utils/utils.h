#pragma once
// Small stateless helpers used across the system: deep copies of JSON-shaped
// values, request header flattening and file-system checks. All may be called
// from any thread.

#include <map>
#include <string>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::utils {

// Returns a copy of `value` that shares nothing with it, made by writing it as
// JSON text and reading that back: every number comes back as a double (3
// becomes 3.0; integers beyond 2^53 lose precision) and byte lists as base64
// texts. Fails with the writer's error for a value with no JSON form (NaN, an
// infinity, nesting deeper than kMaxJsonDepth).
Result<Json> DeepCopy(const Json& value);

// The same for a string-keyed map of values (a store's values, a configuration).
Result<Json::object_t> DeepCopy(const Json::object_t& values);

// Whether `value` can be written as JSON text without error.
bool IsJsonSerializable(const Json& value);

// Whether `value` is a string-keyed map (a decoded JSON object).
bool IsObjectData(const Json& value);

// The first eight characters of an id (all of it when shorter), for log lines.
std::string ShortId(const std::string& id);

// Returns a new map with one text per header: the header's values joined in
// their order with "; " (a single value unchanged, no values the empty text).
// Names are kept as they are, without case folding.
std::map<std::string, std::string> FlattenRequestHeaders(const std::map<std::string, std::vector<std::string>>& headers);

// Whether `path` exists. Not found is (false, no error); any other failure to
// look (permission denied, a file used as a directory) is an error such as
// "stat /root/x: Permission denied".
Result<bool> PathExists(const std::string& path);

}  // namespace quelta::utils
