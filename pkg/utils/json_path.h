#pragma once
// Paths into JSON values: period-separated keys ("a.b.c"), "\." for a literal
// period inside a key ("a\.b" is the one key "a.b"), and zero-based decimal
// indexes for array elements ("items.0.name"). A backslash escapes the
// character after it ("\\" is one backslash). The operations walk the value in
// place, without going through JSON text.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::utils {

// Splits a path into its keys. Fails with "empty path" for the empty text and
// "empty key in path: <path>" for a path with an empty segment ("a..b", ".a"),
// and "path has more than 10000 keys" past kMaxJsonDepth.
Result<std::vector<std::string>> ParseJsonPath(std::string_view path);

// The value at `path` inside `root`, or nullptr when the path leads to nothing
// (a missing key, an index outside the array, a key on a scalar, a malformed
// path). The pointer lives as long as `root` is unchanged.
const Json* GetJsonPath(const Json& root, std::string_view path);

// Puts `value` at `path`, replacing what was there. Objects missing along the
// path are created, and a scalar or null in the way becomes an object; an
// array takes an index up to its length (the length appends). Fails for a
// malformed path, a key that is no index on an array ("cannot use key \"x\" on
// an array"), or an index past the end ("array index 5 out of range"); `root`
// is then unchanged. A root that is not an object or array is replaced by an
// object first.
Result<void> SetJsonPath(Json& root, std::string_view path, Json value);

// SetJsonPath that also tells by how many bytes the change makes the JSON text
// of `root` (WriteJson) longer (negative: shorter), measuring only what it
// replaces and adds, not the rest of `root`. Clears `plain` where what it adds
// (keys, the value) would clear it in MeasureJson; integers in `value` are not
// its concern (they stay integers). Fails as SetJsonPath
// does, and as MeasureJson does when `value` has no JSON form at its place
// (nesting too deep); `root` is then unchanged.
Result<int64_t> SetJsonPathMeasured(Json& root, std::string_view path, Json value, bool& plain);

// Deletes the member or element at `path`. A path that leads to nothing is no
// error and gives false; true when something was removed. Fails only for a
// malformed path.
Result<bool> DeleteJsonPath(Json& root, std::string_view path);

}  // namespace quelta::utils
