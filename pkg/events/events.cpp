/*
 * Builds event records and converts them to and from JSON. Create fills in the id, time and kind,
 * the setters then change that same object and return it for chaining, and Wrap copies the result
 * out. Both directions of the JSON conversion rest on the field table in JsonFields.
 */
#include "pkg/events/events.h"

#include "pkg/utils/uuid.h"

namespace quelta::events {

TEvent& TEvent::SetSystem() {
  Kind = kKindSystem;
  return *this;
}

TEvent& TEvent::SetUser() {
  Kind = kKindUser;
  return *this;
}

TEvent& TEvent::SetType(std::string type) {
  EventType = std::move(type);
  return *this;
}

TEvent& TEvent::SetSource(std::string source, std::string sourceId) {
  Source = std::move(source);
  SourceId = std::move(sourceId);
  return *this;
}

TEvent& TEvent::SetSourceFlowId(std::string id) {
  SourceFlowId = std::move(id);
  return *this;
}

TEvent& TEvent::SetOriginFlowId(std::string id) {
  OriginFlowId = std::move(id);
  return *this;
}

TEvent& TEvent::SetOriginTriggerId(std::string id) {
  OriginTriggerId = std::move(id);
  return *this;
}

TEvent& TEvent::SetHandled(bool handled) {
  Handled = handled;
  return *this;
}

TEvent& TEvent::SetPersistent(bool persistent) {
  Persistent = persistent;
  return *this;
}

TEvent& TEvent::SetData(std::shared_ptr<Json::object_t> data) {
  Data = std::move(data);
  return *this;
}

TEvent& TEvent::SetCleanupAt(std::optional<Time> at) {
  // The test for a value comes first, so an empty optional is not dereferenced. One hour ahead is
  // kept; one second ago clears even a time set earlier.
  if (at && *at > std::chrono::system_clock::now()) {
    CleanupAt = at;
  } else {
    CleanupAt.reset();
  }
  return *this;
}

// The encoder's error is dropped here; ToJsonValue is the form that reports it.
std::string TEvent::ToJson() const {
  auto text = utils::EncodeRecord(*this);
  return text ? std::move(*text) : std::string();
}

Result<Json> TEvent::ToJsonValue() const { return utils::RecordToJson(*this); }

Result<TEvent> EventFromJson(std::string_view text) { return utils::ParseRecord<TEvent>(text); }

TEvent Create(std::string eventType) {
  TEvent ev;
  ev.Id = utils::NewUuid();
  ev.Timestamp = std::chrono::system_clock::now();
  ev.Kind = kKindSystem;
  ev.EventType = std::move(eventType);
  return ev;
}

// Wrap copies the event while the temporary that the setter's reference points to is still alive.
TEvent CreateSystem(std::string eventType) { return Create(std::move(eventType)).SetSystem().Wrap(); }

TEvent CreateUser(std::string eventType) { return Create(std::move(eventType)).SetUser().Wrap(); }

}  // namespace quelta::events
