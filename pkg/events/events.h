#pragma once
// One event: something that happened in the server (kind "sys") or that a
// flow raises itself (kind "usr"). Built with Create and a chain of setters:
//
//   events::TEvent ev = events::CreateUser("order.created").SetData(payload).SetPersistent(true).Wrap();

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"
#include "pkg/utils/times.h"

namespace quelta::events {

using Time = utils::TimePoint;

// The kind of an event, a text: "sys" or "usr".
using EventKind = std::string;

inline constexpr std::string_view kKindSystem = "sys";
inline constexpr std::string_view kKindUser = "usr";

}  // namespace quelta::events

namespace quelta::utils {

// The shared data map of an event: omitted when absent, written as an object.
template <>
struct JsonCodec<std::shared_ptr<Json::object_t>> {
  using Map = JsonCodec<Json::object_t>;
  static constexpr std::string_view kName = "object";
  static Result<void> Append(std::string& out, const std::shared_ptr<Json::object_t>& v) {
    if (!v) {
      out += "null";
      return {};
    }
    return Map::Append(out, *v);
  }
  static bool IsEmpty(const std::shared_ptr<Json::object_t>& v) { return !v; }
  static bool Decode(const Json& j, std::shared_ptr<Json::object_t>& v, JsonDecodeContext& ctx) {
    auto fresh = std::make_shared<Json::object_t>();
    if (!Map::Decode(j, *fresh, ctx)) return false;
    v = std::move(fresh);
    return true;
  }
};

}  // namespace quelta::utils

namespace quelta::events {

// One event. A plain value built by one thread and passed on by value; the
// data map is shared between copies and must not change once the event is
// handed on.
struct TEvent {
  // A random version-4 UUID, as its 36-character lower-case text.
  std::string Id;
  Time Timestamp{};
  std::optional<Time> CleanupAt;
  EventKind Kind;
  std::string EventType;
  bool Persistent = false;
  std::string Source;
  std::string SourceId;
  bool Handled = false;
  // The payload; null when absent.
  std::shared_ptr<Json::object_t> Data;
  std::string SourceFlowId;
  std::string OriginFlowId;
  std::string OriginTriggerId;

  // Setters: each changes the event in place and returns it, so calls chain.
  TEvent& SetSystem();
  TEvent& SetUser();
  TEvent& SetType(std::string type);
  TEvent& SetSource(std::string source, std::string sourceId);
  TEvent& SetSourceFlowId(std::string id);
  TEvent& SetOriginFlowId(std::string id);
  TEvent& SetOriginTriggerId(std::string id);
  TEvent& SetHandled(bool handled);
  TEvent& SetPersistent(bool persistent);
  // Keeps the reference: the map is shared, not copied.
  TEvent& SetData(std::shared_ptr<Json::object_t> data);
  // A time strictly after now becomes the clean-up time; no time, or a time now
  // or in the past, clears it.
  TEvent& SetCleanupAt(std::optional<Time> at);

  // A copy of the whole record (the data map stays shared): ends a chain.
  TEvent Wrap() const { return *this; }

  // Kind is exactly "usr" / "sys".
  bool IsUserEvent() const { return Kind == kKindUser; }
  bool IsSystemEvent() const { return Kind == kKindSystem; }

  // The event's JSON form; empty when encoding fails (a non-finite number in
  // the data).
  std::string ToJson() const;

  // The event's JSON form as a JSON value (times as RFC 3339 texts), for
  // outputs that carry the event. Fails like ToJson.
  Result<Json> ToJsonValue() const;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &TEvent::Id),
                      utils::Field("ts", &TEvent::Timestamp),
                      utils::Field("ts_cleanup", &TEvent::CleanupAt, utils::kOmitEmpty),
                      utils::Field("kind", &TEvent::Kind),
                      utils::Field("type", &TEvent::EventType),
                      utils::Field("persistent", &TEvent::Persistent, utils::kOmitEmpty),
                      utils::Field("src", &TEvent::Source, utils::kOmitEmpty),
                      utils::Field("src_id", &TEvent::SourceId, utils::kOmitEmpty),
                      utils::Field("handled", &TEvent::Handled, utils::kOmitEmpty),
                      utils::Field("data", &TEvent::Data, utils::kOmitEmpty),
                      utils::Field("sfid", &TEvent::SourceFlowId, utils::kOmitEmpty),
                      utils::Field("ofid", &TEvent::OriginFlowId, utils::kOmitEmpty),
                      utils::Field("otid", &TEvent::OriginTriggerId, utils::kOmitEmpty)};
  }
};

// Reads an event from its JSON form with the system's decoding rules.
Result<TEvent> EventFromJson(std::string_view text);

// A new event of kind "sys" with a random id, the current time and the given
// type; every other field empty.
TEvent Create(std::string eventType);

// Create followed by SetSystem / SetUser.
TEvent CreateSystem(std::string eventType);
TEvent CreateUser(std::string eventType);

}  // namespace quelta::events
