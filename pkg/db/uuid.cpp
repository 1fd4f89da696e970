/*
 * Wraps the UUID helpers of pkg/utils in a value type, turning the all-zero UUID into empty text
 * on parsing and back into its 36 characters on printing.
 */
#include "pkg/db/uuid.h"

#include "pkg/utils/uuid.h"

namespace quelta::db {
namespace {
constexpr std::string_view kZero = "00000000-0000-0000-0000-000000000000";
}  // namespace

Uuid Uuid::NewV4() {
  Uuid id;
  id.text_ = utils::NewUuid();
  return id;
}

Uuid Uuid::NewV7(utils::TimePoint at) {
  Uuid id;
  id.text_ = utils::NewTimeOrderedUuid(at);
  return id;
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  auto canonical = utils::ParseUuid(text);
  if (!canonical) return std::unexpected(canonical.error());
  Uuid id;
  // Zero stays empty text, so a parsed zero equals a default Uuid.
  if (*canonical != kZero) id.text_ = std::move(*canonical);
  return id;
}

std::string Uuid::ToString() const { return text_.empty() ? std::string(kZero) : text_; }

bool IsUuid(std::string_view text) { return utils::IsUuid(text); }

}  // namespace quelta::db
