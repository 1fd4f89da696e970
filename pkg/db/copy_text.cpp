#include "pkg/db/copy_text.h"

#include <cstring>

namespace quelta::db {

std::string CopyLine(const Params& fields) {
  std::string line;
  for (const Param& field : fields) {
    if (&field != &fields.front()) line += '\t';
    if (!field) {
      line += "\\N";
      continue;
    }
    const std::size_t length = strnlen(field->data(), field->size());
    line.reserve(line.size() + length);
    for (std::size_t i = 0; i < length; ++i) {
      const char c = (*field)[i];
      switch (c) {
        case '\\': line += "\\\\"; break;
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        default: line += c;
      }
    }
  }
  return line;
}

}  // namespace quelta::db
