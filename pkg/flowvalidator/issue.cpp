// The names and the header form of issue targets.

#include <cctype>

#include "pkg/flowvalidator/validator.h"

namespace quelta::flowvalidator {

// kNone, like a value outside the enumeration, yields the empty text.
std::string_view TargetKindName(TargetKind kind) {
  switch (kind) {
    case TargetKind::kNode:
      return "node";
    case TargetKind::kLevel:
      return "level";
    case TargetKind::kStep:
      return "step";
    case TargetKind::kNone:
      break;
  }
  return "";
}

// Joins the kind name and the percent-encoded Id with one space: a node with Id "a b" becomes
// "node a%20b". For kNone the Id is ignored.
std::string FormatTarget(const IssueTarget& target) {
  if (target.Kind == TargetKind::kNone) return "none";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(TargetKindName(target.Kind));
  out += ' ';
  // The bytes are taken as unsigned because a negative char would be invalid for isalnum and would
  // index outside kHex.
  for (unsigned char c : target.Id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quelta::flowvalidator
