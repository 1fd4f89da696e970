// Reading and writing flow definitions in their JSON form.

#include "pkg/flow/flow.h"
#include "pkg/utils/json_record.h"

namespace quelta::flow {
namespace {

// Node configurations and page element settings are objects: another kind
// fails the decoding as it would for any typed field. The records hold them as
// untyped values, so the record codec lets every kind through and the check
// is made here, with the codec's error text.
bool IsObjectOrNull(const Json& value, std::string_view key, utils::JsonDecodeContext& ctx) {
  if (value.is_null() || value.is_object()) return true;
  ctx.Push(key);
  return ctx.WrongKind(value, "object");
}

Result<void> CheckObjects(const TFlow& f) {
  utils::JsonDecodeContext ctx;
  if (f.Nodes) {
    ctx.Push("nodes");
    for (size_t i = 0; i < f.Nodes->size(); ++i) {
      ctx.Push(i);
      if (!IsObjectOrNull((*f.Nodes)[i].Config, "config", ctx)) return Fail(ctx.error());
      ctx.Pop();
    }
    ctx.Pop();
  }
  if (f.Layout && f.Layout->Elements) {
    ctx.Push("layout");
    ctx.Push("elements");
    for (size_t i = 0; i < f.Layout->Elements->size(); ++i) {
      ctx.Push(i);
      if (!IsObjectOrNull((*f.Layout->Elements)[i].Conf, "conf", ctx)) return Fail(ctx.error());
      ctx.Pop();
    }
  }
  return {};
}

Result<TFlow> Decode(std::string_view bytes) {
  TFlow decoded;
  if (auto ok = utils::ParseRecordInto(bytes, decoded); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckObjects(decoded); !ok) return std::unexpected(ok.error());
  return decoded;
}

}  // namespace

Result<void> FromJson(std::string_view bytes, TFlow& target) {
  auto decoded = Decode(bytes);
  if (!decoded) {
    target = TFlow();
    return std::unexpected(decoded.error());
  }
  target = std::move(*decoded);
  return {};
}

Result<TFlow> FromJson(std::string_view bytes) { return Decode(bytes); }

std::string ToJson(const TFlow& flow) {
  auto text = utils::EncodeRecord(flow);
  return text ? std::move(*text) : std::string();
}

}  // namespace quelta::flow
