#include "pkg/db/copy_text.h"

#include <array>
#include <cstring>
#include <string_view>

namespace quelta::db {

namespace {

// The escape of each byte that COPY's text form gives a meaning; 0 for the rest.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> e{};
  e['\\'] = '\\';
  e['\t'] = 't';
  e['\n'] = 'n';
  e['\r'] = 'r';
  return e;
}();

// Appends `value` escaped, in runs of plain bytes between the escaped ones. Most
// values hold none of the four bytes, which memchr finds out fastest.
void AppendEscaped(std::string& line, std::string_view value) {
  bool plainValue = true;
  for (const char special : {'\\', '\t', '\n', '\r'})
    plainValue = plainValue && !std::memchr(value.data(), special, value.size());
  if (plainValue) {
    line.append(value);
    return;
  }
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char escape = kEscapes[static_cast<unsigned char>(value[i])];
    if (escape == 0) continue;
    line.append(value.data() + plain, i - plain);
    line += '\\';
    line += escape;
    plain = i + 1;
  }
  line.append(value.data() + plain, value.size() - plain);
}

}  // namespace

std::string CopyLine(const Params& fields) {
  std::size_t size = fields.size();
  for (const Param& field : fields) size += field ? field->size() : 2;
  std::string line;
  line.reserve(size + size / 8);
  for (const Param& field : fields) {
    if (&field != &fields.front()) line += '\t';
    if (!field) {
      line += "\\N";
      continue;
    }
    const void* nul = std::memchr(field->data(), '\0', field->size());
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field->data()) : field->size();
    AppendEscaped(line, std::string_view(field->data(), length));
  }
  return line;
}

}  // namespace quelta::db
