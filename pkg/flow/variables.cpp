/*
 * Checks one declared variable and gives its short text form. Validate tests the text fields
 * first, then the rules that tie InternalOnly, Required and Default together, and returns at the
 * first failure. It reads only the variable's own fields, so two variables with the same key both
 * pass.
 */
#include "pkg/flow/variables.h"

namespace quelta::flow {
namespace {

// The alphabet of variable keys and external keys: letters, digits,
// underscore and hyphen ("^[a-zA-Z0-9_\-]{1,N}$" without the length).
bool IsKeyText(std::string_view text) {
  // Without this test the loop would accept an empty text, since it has no character to reject.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<void> TFlowVariable::Validate() const {
  if (Key.empty() || Key.size() > 80) return Fail("variable key must be 1 to 80 characters long");
  if (!IsKeyText(Key)) return Fail("variable key must be alphanumeric with underscores and hyphens");
  if (!KeyExternal.empty()) {
    if (KeyExternal.size() > 255) return Fail("variable external key may not exceed 255 characters");
    if (!IsKeyText(KeyExternal)) return Fail("variable external key must be alphanumeric with underscores and hyphens");
  }
  // Sizes count bytes, so a name in multi-byte UTF-8 reaches the limit with fewer than 80 visible
  // characters.
  if (Name.size() > 80) return Fail("variable name must be smaller than 80 characters");
  if (Description.size() > 150) return Fail("variable description must be smaller than 150 characters");
  const bool hasDefault = !Default.is_null();
  if (InternalOnly) {
    if (Required) return Fail("internal variables may not be required");
    if (!hasDefault) return Fail("internal variables requires a default value");
    if (!KeyExternal.empty()) return Fail("internal variables may not have an external key");
  }
  if (Required && hasDefault) return Fail("required variable may not specify a default value");
  // From here on a default exists; a null one has passed every rule that applies to it.
  if (!hasDefault) return {};
  // This must precede the kind test: infinity counts as a number there, yet has no JSON form and
  // would pass.
  if (!utils::WriteJson(Default)) return Fail("variable default value must be a valid JSON value");
  if (!Default.is_string() && !Default.is_boolean() && !Default.is_number())
    return Fail("variable default must be a string, number, or boolean");
  return {};
}

std::string TFlowVariable::String() const { return "var:" + Key; }

}  // namespace quelta::flow
