#include "pkg/utils/uuid.h"

#include <uuid/uuid.h>

namespace quelta::utils {

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

Result<std::string> ParseUuid(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 36 + 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string canonical;
  if (s.size() == 36) {
    canonical.assign(s);
  } else if (s.size() == 32) {
    canonical.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) canonical += '-';
      canonical += s[i];
    }
  } else {
    return Fail("invalid UUID length: " + std::to_string(text.size()));
  }
  for (std::size_t i = 0; i < 36; ++i) {
    char& c = canonical[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return Fail("invalid UUID format");
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail("invalid UUID format");
  }
  return canonical;
}

bool IsUuid(std::string_view text) { return ParseUuid(text).has_value(); }

}  // namespace quelta::utils
