#pragma once
// The constructors of envelopes: every envelope of the system is made by one
// of them. Each gives a new random id, the given origin, kind "plaintext",
// format "json" and the current time as TsCreated.
//
//   Result<data::Envelope> in = data::FromJsonBytes(data::kOriginFlow, std::move(body));
//   data::Envelope out = data::FromJsonInterfaceMustParse(data::kOriginNode, Json::object());

#include <memory>
#include <string>
#include <string_view>

#include "pkg/data/data.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::data {

// Wraps raw JSON text: the text is kept as the raw text without copying (move
// it in), decoded into Data, and its length becomes ByteSize. Fails with
// "failed to process JSON input data: <reader's error>" for text that is not
// JSON.
Result<Envelope> FromJsonBytes(std::string_view origin, std::string raw);
Result<Envelope> FromJsonBytes(std::string_view origin, std::shared_ptr<const std::string> raw);

// Wraps a value as writing it as JSON (the raw text) and reading that back
// into Data would, so integers become doubles and Data, raw text and Type
// agree; ByteSize is the text's length, measured, and the text itself is
// written when somebody first reads it. Fails with "input value does not
// serialize to JSON: <writer's error>" for a value with no JSON form (a
// non-finite number).
Result<Envelope> FromJsonInterface(std::string_view origin, const Json& value);
// The same for a value the caller gives up (a result it built): the value is
// turned into the data in place instead of being copied.
Result<Envelope> FromJsonInterface(std::string_view origin, Json&& value);

// FromJsonInterface for values that always have a JSON form (node outputs,
// error objects, values decoded from JSON): a failure stops the program with
// the same message.
Envelope FromJsonInterfaceMustParse(std::string_view origin, const Json& value);
Envelope FromJsonInterfaceMustParse(std::string_view origin, Json&& value);

// An envelope of a value that already is what the text road gives (doubles
// for numbers, valid UTF-8, a JSON form: see IsThroughJson) and whose JSON
// text the caller knows to be `byteSize` bytes long without writing it, such
// as a node that changed one member of data whose size it knew
// (ByteSizeOfData). The raw text is written when somebody first reads it.
Envelope FromMeasuredValue(std::string_view origin, Json&& value, int64_t byteSize);

// FromJsonInterface of another envelope's data (forwarding nodes, subflow
// inputs): the same envelope, but data that already is what the text road
// gives (the data of every envelope the constructors made) is shared with
// `source` instead of copied, since shared envelope data is never changed.
Result<Envelope> FromEnvelopeData(std::string_view origin, const Envelope& source);
// FromEnvelopeData for sources whose data always has a JSON form; a failure
// stops the program as FromJsonInterfaceMustParse does.
Envelope FromEnvelopeDataMustParse(std::string_view origin, const Envelope& source);

}  // namespace quelta::data
