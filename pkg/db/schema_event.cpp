#include "pkg/db/schema_event.h"

#include "pkg/db/stamp.h"

namespace quelta::db {

Result<void> BeforeUpdate(Handle&, SchemaEvent& event) {
  event.UpdatedAt = Now();
  return {};
}

Result<std::int64_t> MarkEventHandled(Handle& h, std::string_view id) {
  return h.Exec("UPDATE event SET handled = true, updated_at = now() WHERE id = $1", {std::string(id)});
}

Result<std::int64_t> DeleteEventsBefore(Handle& h, utils::TimePoint before) {
  return h.Exec("DELETE FROM event WHERE cleanup_at IS NULL AND \"timestamp\" < $1", {FormatColumnTime(before)});
}

Result<std::int64_t> DeleteEventsPastCleanup(Handle& h) {
  return h.Exec("DELETE FROM event WHERE cleanup_at IS NOT NULL AND cleanup_at <= now()");
}

}  // namespace quelta::db
