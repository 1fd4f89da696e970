// Reading and writing flow definitions in their JSON form.

#include "pkg/flow/flow.h"
#include "pkg/utils/json_record.h"

namespace quelta::flow {

Result<void> FromJson(std::string_view bytes, TFlow& target) {
  TFlow decoded;
  if (auto ok = utils::ParseRecordInto(bytes, decoded); !ok) {
    target = TFlow();
    return ok;
  }
  target = std::move(decoded);
  return {};
}

Result<TFlow> FromJson(std::string_view bytes) {
  TFlow decoded;
  if (auto ok = utils::ParseRecordInto(bytes, decoded); !ok) return std::unexpected(ok.error());
  return decoded;
}

std::string ToJson(const TFlow& flow) {
  auto text = utils::EncodeRecord(flow);
  return text ? std::move(*text) : std::string();
}

}  // namespace quelta::flow
