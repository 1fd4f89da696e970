#pragma once
// A variable that a flow declares, filled into the run's vars store.

#include <string>

#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"

namespace quelta::flow {

// One declared variable (element of "vars"). A plain value.
struct TFlowVariable {
  std::string Key;
  std::string KeyExternal;
  std::string Name;
  std::string Description;
  bool Required = false;
  // Null means no default (a JSON null reads as absent).
  Json Default;
  bool InternalOnly = false;

  // Checks key, external key, name and description and the rules of internal
  // and required variables; the first failed check gives the error.
  Result<void> Validate() const;

  // "var:<Key>".
  std::string String() const;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("key", &TFlowVariable::Key),
        utils::Field("key_ext", &TFlowVariable::KeyExternal, utils::kOmitEmpty),
        utils::Field("name", &TFlowVariable::Name, utils::kOmitEmpty),
        utils::Field("description", &TFlowVariable::Description, utils::kOmitEmpty),
        utils::Field("required", &TFlowVariable::Required),
        utils::Field("default", &TFlowVariable::Default),
        utils::Field("internal", &TFlowVariable::InternalOnly, utils::kOmitEmpty)};
  }

  bool operator==(const TFlowVariable&) const = default;
};

}  // namespace quelta::flow
