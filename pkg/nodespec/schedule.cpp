/*
 * Checks a schedule request and converts it to and from JSON. ScheduleRequestFromJson makes no
 * call to Validate, so a caller that needs a checked request calls it separately.
 */
#include "pkg/nodespec/schedule.h"

namespace quelta::nodespec {

Result<void> TScheduleRequest::Validate() const {
  if (FlowId.empty()) return Fail("no target flow specified");
  if (Name.empty()) return Fail("name is required");
  if (Name.size() > 255) return Fail("name must be 255 characters or less");
  if (Desc.size() > 255) return Fail("desc must be 255 characters or less");
  // Empty means no input and skips the parse, which would reject an empty text.
  if (!InputJson.empty() && !utils::ReadJson(InputJson)) return Fail("input JSON contains invalid JSON");
  return {};
}

std::string ToJson(const TScheduleRequest& request) {
  auto text = utils::EncodeRecord(request);
  // A failed encoding gives an empty string, which is never valid JSON, so callers can tell it
  // apart.
  return text ? std::move(*text) : std::string();
}

Result<TScheduleRequest> ScheduleRequestFromJson(std::string_view text) {
  return utils::ParseRecord<TScheduleRequest>(text);
}

}  // namespace quelta::nodespec
