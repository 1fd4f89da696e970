#pragma once
// Reading small XML documents (request bodies) as JSON values.
//
// The reader is a plain recursive-descent parser whose recursion is bounded by
// kMaxXmlDepth: it counts element depth while it parses, so no input, however it
// is nested or quoted, can take it deeper than that. It is not a validating
// parser: no DTD is read, and only the five predefined entities and numeric
// character references are replaced.

#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::utils {

// Deepest element nesting ReadXmlObject accepts (the root element is depth 1).
inline constexpr int kMaxXmlDepth = 64;

// The text of the refusal for a document nested deeper than kMaxXmlDepth.
inline constexpr std::string_view kXmlTooDeep = "XML body nested too deeply";

// Reads `text` and gives its first root element as a JSON object: each child
// element and each attribute becomes a member by name, a name that repeats gives
// a list, and an element without child elements or attributes gives its text
// (trimmed, runs of blanks made one space). A root element that holds only text
// gives {}. Comments, processing instructions and the document type declaration
// are skipped.
//
// Fails with kXmlTooDeep for nesting past kMaxXmlDepth, and with
// "invalid XML body: <fault> at byte <n>" for any other malformed input.
Result<Json> ReadXmlObject(std::string_view text);

}  // namespace quelta::utils
