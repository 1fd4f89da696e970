#pragma once
// The schedule request a node hands to the schedule facility: run a flow once,
// later.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"

namespace quelta::nodespec {

// One request for a once-off schedule trigger. A plain value.
struct TScheduleRequest {
  std::string FlowId;
  std::string Name;
  std::string Desc;
  std::optional<utils::TimePoint> RunAfterTs;
  std::optional<utils::TimePoint> RunBeforeTs;
  // JSON text of the flow input; empty for none.
  std::string InputJson;
  std::string SourceFlowId;
  std::string EventRetention;
  bool DisableOkEvents = false;
  bool DisableErrorEvents = false;

  // Checks target, name, description and input text; the first failure gives
  // "no target flow specified", "name is required", "name must be 255
  // characters or less", "desc must be 255 characters or less" or "input JSON
  // contains invalid JSON". Times, retention and flags are not checked.
  Result<void> Validate() const;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("flowId", &TScheduleRequest::FlowId),
                      utils::Field("name", &TScheduleRequest::Name),
                      utils::Field("desc", &TScheduleRequest::Desc),
                      utils::Field("runAfterTs", &TScheduleRequest::RunAfterTs),
                      utils::Field("runBeforeTs", &TScheduleRequest::RunBeforeTs),
                      utils::Field("inputJson", &TScheduleRequest::InputJson),
                      utils::Field("sourceFlowId", &TScheduleRequest::SourceFlowId),
                      utils::Field("eventRetention", &TScheduleRequest::EventRetention),
                      utils::Field("disableOkEvents", &TScheduleRequest::DisableOkEvents),
                      utils::Field("disableErrorEvents", &TScheduleRequest::DisableErrorEvents)};
  }

  bool operator==(const TScheduleRequest&) const = default;
};

// The request's JSON form (keys "flowId", "name", ..., absent times as null).
std::string ToJson(const TScheduleRequest& request);

// Reads a request from its JSON form with the system's decoding rules.
Result<TScheduleRequest> ScheduleRequestFromJson(std::string_view text);

}  // namespace quelta::nodespec
