/*
 * Builds envelopes whose size, type, raw text and data belong together, starting from a template
 * with a fresh id and time. Text is parsed and kept as it came; a value is brought to the form
 * that parsing its text would give, and its text is usually left for the first reader to write.
 * FromEnvelopeData picks between sharing the source's value and that second road. The MustParse
 * variants wrap the fallible ones and abort on an error.
 */
#include "pkg/data/constructors.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/data/util.h"
#include "pkg/utils/uuid.h"

namespace quelta::data {
namespace {

// The template every constructor starts from: new id, origin, now.
Envelope NewEnvelope(std::string_view origin) {
  Envelope env;
  env.Id = utils::NewUuid();
  env.Origin = origin;
  env.Meta.TsCreated = std::chrono::system_clock::now();
  return env;
}

}  // namespace

Result<Envelope> FromJsonBytes(std::string_view origin, std::string raw) {
  return FromJsonBytes(origin, std::make_shared<const std::string>(std::move(raw)));
}

Result<Envelope> FromJsonBytes(std::string_view origin, std::shared_ptr<const std::string> raw) {
  Envelope env = NewEnvelope(origin);
  // A null pointer is read as empty text, so the lines below may dereference raw.
  if (!raw) raw = std::make_shared<const std::string>();
  auto value = utils::ReadJson(*raw);
  if (!value) return Fail("failed to process JSON input data", value.error());
  // Counts the bytes as given, blanks included: "  {}  " gives 6 where the writer's text has 2.
  // ByteSizeOfData therefore stays false. The size must be taken before raw is moved away below.
  env.ByteSize = static_cast<int64_t>(raw->size());
  auto type = GetJsonType(*value);
  if (!type) return Fail("failed to derive JSON value type");
  env.Type = std::move(*type);
  env.Raw = std::make_shared<const RawText>(std::move(raw));
  env.Data = NewData(std::move(*value));
  return env;
}

Result<Envelope> FromJsonInterface(std::string_view origin, const Json& value) {
  return FromJsonInterface(origin, Json(value));
}

Result<Envelope> FromJsonInterface(std::string_view origin, Json&& value) {
  Envelope env = NewEnvelope(origin);
  // The data is what reading the raw text gives. Measuring the text turns the
  // value into that in place, where that is plain, and the text is written
  // only when somebody reads it; otherwise the text is written and read back.
  bool plain = true;
  auto size = utils::MeasureJsonNormalizing(value, plain);
  if (!size) return Fail("input value does not serialize to JSON", size.error());
  env.ByteSize = *size;
  env.ByteSizeOfData = true;
  if (plain) {
    env.Raw = std::make_shared<const RawText>();
  } else {
    // The text has to be written before value is overwritten with the decoded form. It keeps
    // digits that the data loses: 9007199254740993 stays in the text, while the data holds the
    // double 9007199254740992.
    auto raw = utils::WriteJson(value);
    if (!raw) return Fail("input value does not serialize to JSON", raw.error());
    auto decoded = utils::ReadJson(*raw);
    if (!decoded) return Fail("failed to process JSON input data", decoded.error());
    value = std::move(*decoded);
    env.Raw = std::make_shared<const RawText>(std::make_shared<const std::string>(std::move(*raw)));
  }
  auto type = GetJsonType(value);
  if (!type) return Fail("failed to derive JSON value type");
  env.Type = std::move(*type);
  env.Data = NewData(std::move(value));
  return env;
}

Result<Envelope> FromEnvelopeData(std::string_view origin, const Envelope& source) {
  const Json& value = source.GetData();
  // Without a Data pointer there is nothing to share, as GetData then refers to a static null; the
  // other road makes a null value of its own.
  if (!source.Data || !IsThroughJson(value)) return FromJsonInterface(origin, value);
  Envelope env = NewEnvelope(origin);
  bool plain = true;
  // Measured anew, because the source's ByteSize may count its original bytes with their spacing.
  auto size = utils::MeasureJson(value, plain);
  if (!size) return Fail("input value does not serialize to JSON", size.error());
  env.ByteSize = *size;
  env.ByteSizeOfData = true;
  auto type = GetJsonType(value);
  if (!type) return Fail("failed to derive JSON value type");
  env.Type = std::move(*type);
  // A fresh deferred text rather than source.Raw, for the same reason: the new envelope shows the
  // writer's text.
  env.Raw = std::make_shared<const RawText>();
  env.Data = source.Data;
  return env;
}

Envelope FromMeasuredValue(std::string_view origin, Json&& value, int64_t byteSize) {
  Envelope env = NewEnvelope(origin);
  env.ByteSize = byteSize;
  env.ByteSizeOfData = true;
  // Values of JSON kinds only, so the type is always known.
  env.Type = GetJsonType(value).value_or(TValueType(kTypeAny));
  env.Raw = std::make_shared<const RawText>();
  env.Data = NewData(std::move(value));
  return env;
}

Envelope FromEnvelopeDataMustParse(std::string_view origin, const Envelope& source) {
  auto env = FromEnvelopeData(origin, source);
  if (!env) {
    std::fprintf(stderr, "fatal: %s\n", env.error().message.c_str());
    std::abort();
  }
  // The explicit move is needed: *env is not a plain local name, so returning it alone would copy
  // the envelope.
  return std::move(*env);
}

Envelope FromJsonInterfaceMustParse(std::string_view origin, const Json& value) {
  return FromJsonInterfaceMustParse(origin, Json(value));
}

Envelope FromJsonInterfaceMustParse(std::string_view origin, Json&& value) {
  auto env = FromJsonInterface(origin, std::move(value));
  if (!env) {
    // Callers guarantee an encodable value: failing here is a programming fault.
    std::fprintf(stderr, "fatal: %s\n", env.error().message.c_str());
    std::abort();
  }
  return std::move(*env);
}

}  // namespace quelta::data
