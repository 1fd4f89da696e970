/*
 * Implements how envelope values are owned, read and taken over. A value sits behind a shared
 * pointer, a deferred raw text is written from that same value on first read, and TakeData ends
 * the envelope's hold on both. The JSON functions leave the work to the record helpers, which
 * follow Envelope's field list.
 */
#include "pkg/data/data.h"

#include <atomic>

#include "pkg/utils/times.h"

namespace quelta::data {

std::shared_ptr<Json> NewData(Json&& value) {
  // The value is created as a non-const Json, which is what makes the const_cast in TakeData
  // legal.
  return std::shared_ptr<Json>(new Json(std::move(value)), [](Json* data) {
    utils::ReleaseJson(*data);
    delete data;
  });
}

std::string_view RawText::Text(const Json& value) const {
  if (deferred_) {
    // Envelope copies share this object, so several threads may arrive here at once: one writes,
    // the others wait for it. Later calls ignore their value argument.
    std::call_once(written_, [&] {
      auto text = utils::WriteJson(value);
      text_ = std::make_shared<const std::string>(text ? std::move(*text) : std::string());
    });
  }
  return text_ ? std::string_view(*text_) : std::string_view();
}

Json TakeData(Envelope& envelope) {
  Json value;
  // The count of a null pointer is 0, so an envelope without data skips both branches and yields a
  // JSON null.
  if (envelope.Data.use_count() == 1) {
    // Only this envelope holds the value, and other references could only be
    // made from it. The fence orders this change after whatever the threads
    // that dropped their references last did with the value.
    std::atomic_thread_fence(std::memory_order_acquire);
    value = std::move(const_cast<Json&>(*envelope.Data));
  } else if (envelope.Data) {
    value = *envelope.Data;
  }
  envelope.Data = nullptr;
  // A deferred text must go along with the data, or a later read would write it from the missing
  // value as "null".
  envelope.Raw = nullptr;
  return value;
}

const Json& Envelope::GetData() const {
  // Static, so that the returned reference outlives the call.
  static const Json kNull;
  return Data ? *Data : kNull;
}

Result<std::string> Envelope::GetValueString() const {
  if (Kind == kKindPlaintext && (Format == kFormatJson || Format == kFormatNone)) return std::string(GetRaw());
  return Fail("cannot get value as string for " + String());
}

std::string Envelope::String() const {
  std::string out = "DE(";
  out += Id.size() < 8 ? std::string_view("?") : std::string_view(Id).substr(0, 8);
  out += ':';
  out += Kind;
  out += ':';
  out += Format;
  out += ':';
  out += Type;
  out += '|';
  out += std::to_string(ByteSize);
  out += "b)";
  return out;
}

Json Envelope::GetStoreValue() const {
  Json view = Json::object();
  view["id"] = Id;
  view["origin"] = Origin;
  view["data_kind"] = Kind;
  view["data_format"] = Format;
  view["data_type"] = Type;
  view["data_size_bytes"] = ByteSize;
  view["ts_created"] = utils::FormatTime(Meta.TsCreated);
  view["from_node_id"] = Meta.SrcNodeId;
  view["from_node_key"] = Meta.SrcNodeKey;
  view["to_node_id"] = Meta.DstNodeId;
  view["to_node_key"] = Meta.DestNodeKey;
  return view;
}

Result<void> AppendJson(std::string& out, const Envelope& envelope) { return utils::AppendRecord(out, envelope); }

Result<std::string> ToJson(const Envelope& envelope) { return utils::EncodeRecord(envelope); }

Result<Envelope> EnvelopeFromJson(std::string_view text) { return utils::ParseRecord<Envelope>(text); }

Result<Json> ToJsonValue(const Envelope& envelope) { return utils::RecordToJson(envelope); }

}  // namespace quelta::data
