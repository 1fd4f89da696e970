#pragma once
// The data envelope: every piece of data that enters a run, passes between
// nodes or leaves a run travels in an Envelope, with the JSON value, the JSON
// text it came from, its size and type, and the routing and timing metadata.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"
#include "pkg/utils/times.h"

namespace quelta::data {

using Time = utils::TimePoint;

// Text vocabularies. They are texts so that an envelope decoded from JSON keeps
// whatever it held; the constructors only make the values below.
using TOrigin = std::string;
using TKind = std::string;
using TFormat = std::string;
using TValueType = std::string;

inline constexpr std::string_view kOriginFlow = "flow";
inline constexpr std::string_view kOriginNode = "node";

inline constexpr std::string_view kKindPlaintext = "plaintext";

inline constexpr std::string_view kFormatJson = "json";
inline constexpr std::string_view kFormatNone = "none";

inline constexpr std::string_view kTypeNull = "null";
inline constexpr std::string_view kTypeBoolean = "boolean";
inline constexpr std::string_view kTypeNumber = "number";
inline constexpr std::string_view kTypeObject = "object";
inline constexpr std::string_view kTypeArray = "array";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeAny = "any";

// Where an envelope was made, where it goes and when; the engine fills most of
// it. A plain value.
struct Metadata {
  Time TsCreated{};
  std::string DstNodeId;
  std::string DestNodeKey;
  bool DstInternal = false;
  std::string SrcNodeId;
  std::string SrcNodeKey;
  std::string FlowId;
  bool IsSubFlow = false;
  bool IsDefaultInput = false;
  double ExecTimeSec = 0;
  int64_t StackOrder = 0;
  int64_t StackPosition = 0;
  bool WebInput = false;
  bool WebOutput = false;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("ts_created", &Metadata::TsCreated),
                      utils::Field("dst_node_id", &Metadata::DstNodeId, utils::kOmitEmpty),
                      utils::Field("dst_node_key", &Metadata::DestNodeKey, utils::kOmitEmpty),
                      utils::Field("dst_internal", &Metadata::DstInternal, utils::kOmitEmpty),
                      utils::Field("src_node_id", &Metadata::SrcNodeId, utils::kOmitEmpty),
                      utils::Field("src_node_key", &Metadata::SrcNodeKey, utils::kOmitEmpty),
                      utils::Field("flow_id", &Metadata::FlowId),
                      utils::Field("is_sub_flow", &Metadata::IsSubFlow),
                      utils::Field("is_default_input", &Metadata::IsDefaultInput),
                      utils::Field("exec_time_sec", &Metadata::ExecTimeSec),
                      utils::Field("stack_order", &Metadata::StackOrder),
                      utils::Field("stack_pos", &Metadata::StackPosition),
                      utils::Field("web_in", &Metadata::WebInput, utils::kOmitEmpty),
                      utils::Field("web_out", &Metadata::WebOutput, utils::kOmitEmpty)};
  }

  bool operator==(const Metadata&) const = default;
};

}  // namespace quelta::data

namespace quelta::data {

// New shared data for an envelope, holding `value`. When the last holder lets
// go, the value is taken apart with utils::ReleaseJson (large values, such as
// request bodies, go about twice as fast as by their destructor).
std::shared_ptr<Json> NewData(Json&& value);

}  // namespace quelta::data

namespace quelta::utils {

// The decoded value of an envelope: written as the value (null when absent),
// read into a new shared value.
template <>
struct JsonCodec<std::shared_ptr<const Json>> {
  static constexpr std::string_view kName = "JSON value";
  static Result<void> Append(std::string& out, const std::shared_ptr<const Json>& v) {
    if (!v) {
      out += "null";
      return {};
    }
    return AppendJson(out, *v);
  }
  static bool IsEmpty(const std::shared_ptr<const Json>& v) { return !v || v->is_null(); }
  static bool Decode(const Json& j, std::shared_ptr<const Json>& v, JsonDecodeContext&) {
    v = data::NewData(Json(j));
    return true;
  }
  static bool DecodeMove(Json&& j, std::shared_ptr<const Json>& v, JsonDecodeContext&) {
    v = data::NewData(std::move(j));
    return true;
  }
};

}  // namespace quelta::utils

namespace quelta::data {

// The raw JSON text of an envelope: either the bytes its value was read from,
// kept as they came, or the writer's text of its value, written the first time
// somebody reads it (node outputs are mostly routed on without anybody reading
// their text). Shared between the copies of an envelope, which may read it from
// several threads at once; it never changes once written.
class RawText {
 public:
  // The bytes a value was read from, kept without copying.
  explicit RawText(std::shared_ptr<const std::string> bytes) : deferred_(false), text_(std::move(bytes)) {}
  // The writer's text of the value of the envelope that holds this, written on
  // first read.
  RawText() = default;
  RawText(const RawText&) = delete;
  RawText& operator=(const RawText&) = delete;

  // The text. `value` is the data of the envelope holding this, from which a
  // deferred text is written; a value without a JSON form (which no
  // constructor defers) gives the empty text.
  std::string_view Text(const Json& value) const;

 private:
  const bool deferred_ = true;
  mutable std::once_flag written_;
  mutable std::shared_ptr<const std::string> text_;
};

// One envelope. Copying it copies the record while the decoded value and the
// raw text stay shared between the copies, so copies are cheap and may be read
// from several threads. Shared data is never changed: code that wants changed
// data takes it (TakeData, which copies unless nothing else holds it) and
// builds a new envelope. Make envelopes with the constructors of
// constructors.h.
struct Envelope {
  std::string Id;
  TOrigin Origin;
  TKind Kind{kKindPlaintext};
  TFormat Format{kFormatJson};
  TValueType Type{kTypeAny};
  int64_t ByteSize = 0;
  // Whether ByteSize is the length of Data's JSON text as the writer writes it:
  // set by the constructors that write or measure the data (FromJsonBytes
  // counts the given bytes instead). A node that changes one member of such
  // data knows the new size without writing all of it. Code that replaces the
  // Data or ByteSize of an existing envelope clears it. Not part of the JSON
  // form.
  bool ByteSizeOfData = false;
  // The JSON text the value came from (see RawText); null when there is none
  // (an envelope read back from its JSON form, such as the engine's deep
  // copies).
  std::shared_ptr<const RawText> Raw;
  // The decoded value: objects, arrays, strings, booleans, doubles, or null
  // for a JSON null. A null pointer also reads as a JSON null.
  std::shared_ptr<const Json> Data;
  Metadata Meta;

  // The decoded value; a JSON null when there is none.
  const Json& GetData() const;
  // The raw JSON text; empty when there is none.
  std::string_view GetRaw() const { return Raw ? Raw->Text(GetData()) : std::string_view(); }

  bool IsPlaintext() const { return Kind == kKindPlaintext; }
  bool IsJson() const { return Format == kFormatJson; }
  bool IsJsonArray() const { return Type == kTypeArray; }
  bool IsJsonObject() const { return Type == kTypeObject; }

  // The raw text when Kind is "plaintext" and Format "json" or "none"; else
  // fails with "cannot get value as string for <String()>".
  Result<std::string> GetValueString() const;

  // The log form "DE(<first 8 of Id>:<kind>:<format>:<type>|<size>b)"; an id
  // shorter than eight characters is written as "?".
  std::string String() const;

  // The view of the metadata that scripts and expressions see ("inmeta"): a
  // fresh object with the keys id, origin, data_kind, data_format, data_type,
  // data_size_bytes (an integer), ts_created (an RFC 3339 text), from_node_id,
  // from_node_key, to_node_id and to_node_key.
  Json GetStoreValue() const;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &Envelope::Id),         utils::Field("origin", &Envelope::Origin),
                      utils::Field("kind", &Envelope::Kind),     utils::Field("format", &Envelope::Format),
                      utils::Field("type", &Envelope::Type),     utils::Field("byte_size", &Envelope::ByteSize),
                      utils::Field("data", &Envelope::Data),     utils::Field("meta", &Envelope::Meta)};
  }
};

// The data of `envelope` for a caller that changes it: moved out when the
// envelope holds the only reference to it, so that nothing else (another
// envelope, the run's input or outputs, a trace, another thread) can see the
// change; else a copy. The envelope has no data and no raw text afterwards.
// Data made by NewData (as every constructor does) can be taken; a const
// value put in by hand (make_shared<const Json>) must not be.
Json TakeData(Envelope& envelope);

// Appends the envelope's JSON form (metadata included, raw text left out) to
// `out`. Fails only for data that has no JSON form (a non-finite number);
// `out` may then hold a partial text.
Result<void> AppendJson(std::string& out, const Envelope& envelope);

// The envelope's JSON form, or the error of AppendJson.
Result<std::string> ToJson(const Envelope& envelope);

// Reads an envelope from its JSON form, with the system's decoding rules (keys
// in any letter case, a value of the wrong kind fails the whole decoding). The
// result has no raw text; numbers in its data are doubles.
Result<Envelope> EnvelopeFromJson(std::string_view text);

// The envelope as a JSON value of its JSON form (times as RFC 3339 texts), for
// answers that embed envelopes. Fails like AppendJson.
Result<Json> ToJsonValue(const Envelope& envelope);

}  // namespace quelta::data
