#pragma once
// The flow definition: the whole design of one flow as the editor saves it,
// the mode codec, queries, counters and the head node of a graph flow.
//
//   flow::TFlow f;
//   if (auto ok = flow::FromJson(bytes, f); !ok) return Fail("bad definition", ok.error());
//   std::string text = flow::ToJson(f);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/flow/node.h"
#include "pkg/flow/variables.h"
#include "pkg/flow/web.h"
#include "pkg/utils/error.h"

namespace quelta::flow {

// The run mode of a flow: "task", "graph", "web", or empty when the text held
// anything else. A text (compare it with ==); its own type only so that the
// JSON codec reads and writes it through UnmarshalText and MarshalText.
struct TFlowMode : std::string {
  using std::string::basic_string;
  TFlowMode() = default;
  TFlowMode(std::string text) : std::string(std::move(text)) {}
};

inline constexpr std::string_view kModeTask = "task";
inline constexpr std::string_view kModeGraph = "graph";
inline constexpr std::string_view kModeWeb = "web";

// Reads a mode: the text lower-cased when it is one of the three modes, else
// the empty mode. Never fails.
TFlowMode UnmarshalText(std::string_view text);

// Writes a mode: one of the three modes as it is, anything else as the empty
// text. Never fails.
std::string MarshalText(const TFlowMode& mode);

}  // namespace quelta::flow

namespace quelta::utils {

// "mode" goes through the mode codec: any text reads (an unknown one as the
// empty mode), a value of another kind fails the decoding.
template <>
struct JsonCodec<flow::TFlowMode> {
  static constexpr std::string_view kName = "string";
  static Result<void> Append(std::string& out, const flow::TFlowMode& mode) {
    AppendJsonString(out, flow::MarshalText(mode));
    return {};
  }
  static bool IsEmpty(const flow::TFlowMode& mode) { return mode.empty(); }
  static bool Decode(const Json& j, flow::TFlowMode& mode, JsonDecodeContext& ctx) {
    if (!j.is_string()) return ctx.WrongKind(j, kName);
    mode = flow::UnmarshalText(j.get_ref<const std::string&>());
    return true;
  }
};

}  // namespace quelta::utils

namespace quelta::flow {

// The flow's settings (key "conf"): the page settings of a web flow, and what the
// run history keeps of the flow's live runs. This record and the level and
// connection records below are plain values, like TFlow.
struct TFlowConfig {
  std::string WebTitle;
  std::string WebDescription;
  std::string WebFaviconUri;
  std::string WebTheme;
  // "none", "on_error" or "always": whose input, output and trace the run history
  // keeps; empty (or any other text) is "on_error".
  std::string RunHistory;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("web_title", &TFlowConfig::WebTitle, utils::kOmitEmpty),
        utils::Field("web_description", &TFlowConfig::WebDescription, utils::kOmitEmpty),
        utils::Field("web_favicon_uri", &TFlowConfig::WebFaviconUri, utils::kOmitEmpty),
        utils::Field("web_theme", &TFlowConfig::WebTheme, utils::kOmitEmpty),
        utils::Field("run_history", &TFlowConfig::RunHistory, utils::kOmitEmpty)};
  }

  bool operator==(const TFlowConfig&) const = default;
};

using TFlowVariables = std::vector<TFlowVariable>;

// One level of a task flow (element of "task_levels").
struct TaskStackLevel {
  std::string Id;
  int64_t Order = 0;
  std::string Name;
  std::string Description;
  bool StopOnMatch = false;
  bool Parallel = false;
  std::string Condition;
  bool Disabled = false;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &TaskStackLevel::Id),
        utils::Field("order", &TaskStackLevel::Order),
        utils::Field("name", &TaskStackLevel::Name),
        utils::Field("description", &TaskStackLevel::Description),
        utils::Field("stopOnMatch", &TaskStackLevel::StopOnMatch),
        utils::Field("parallel", &TaskStackLevel::Parallel),
        utils::Field("condition", &TaskStackLevel::Condition),
        utils::Field("disabled", &TaskStackLevel::Disabled)};
  }

  bool operator==(const TaskStackLevel&) const = default;
};

// One edge of a graph flow (element of "connections").
struct TConnection {
  std::string Id;
  std::string SourceId;
  std::string SourceKey;
  std::string DestId;
  std::string DestKey;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &TConnection::Id),
        utils::Field("src_id", &TConnection::SourceId),
        utils::Field("src_key", &TConnection::SourceKey),
        utils::Field("dst_id", &TConnection::DestId),
        utils::Field("dst_key", &TConnection::DestKey)};
  }

  bool operator==(const TConnection&) const = default;
};

// One flow definition. A plain value: a definition handed to an engine may be
// shared by concurrent runs, which only read it. Lists that the JSON text did
// not hold (or held as null) are absent and written back as null.
struct TFlow {
  std::string Id;
  std::string Name;
  std::string Description;
  TFlowMode Mode;
  std::optional<std::vector<std::string>> Tags;
  TFlowConfig Conf;
  std::optional<TFlowVariables> Variables;
  std::optional<std::vector<TNode>> Nodes;
  std::optional<std::vector<TaskStackLevel>> TaskLevels;
  std::optional<std::vector<TConnection>> Connections;
  std::optional<std::vector<Step>> Steps;
  std::optional<WebLayout> Layout;

  // Mode equals "task", "graph" or "web" exactly.
  bool IsTask() const { return Mode == kModeTask; }
  bool IsGraph() const { return Mode == kModeGraph; }
  bool IsWeb() const { return Mode == kModeWeb; }

  // Number of declared variables, nodes and connections (0 when absent).
  int64_t CountVariables() const { return Variables ? static_cast<int64_t>(Variables->size()) : 0; }
  int64_t CountNodes() const { return Nodes ? static_cast<int64_t>(Nodes->size()) : 0; }
  int64_t CountConnections() const { return Connections ? static_cast<int64_t>(Connections->size()) : 0; }

  // The id of the one node that no connection enters. Fails with "flow
  // definition has no nodes", or "could not identify head node (%v nodes with no
  // inputs, 1 expected)" when none or several nodes have no incoming connection.
  Result<std::string> GetHeadNode() const;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &TFlow::Id),
        utils::Field("name", &TFlow::Name),
        utils::Field("description", &TFlow::Description),
        utils::Field("mode", &TFlow::Mode),
        utils::Field("tags", &TFlow::Tags),
        utils::Field("conf", &TFlow::Conf),
        utils::Field("vars", &TFlow::Variables),
        utils::Field("nodes", &TFlow::Nodes),
        utils::Field("task_levels", &TFlow::TaskLevels),
        utils::Field("connections", &TFlow::Connections),
        utils::Field("steps", &TFlow::Steps),
        utils::Field("layout", &TFlow::Layout, utils::kOmitEmpty)};
  }

  bool operator==(const TFlow&) const = default;
};

// Decodes a definition from its JSON text into `target`. Keys match in any
// letter case, unknown keys are ignored, null leaves a field empty. On any
// error (malformed text, a value of the wrong kind, a fraction or out-of-range
// number for an integer field) `target` becomes an empty TFlow and the
// reader's error is returned; it never holds a partly decoded definition.
Result<void> FromJson(std::string_view bytes, TFlow& target);

// The definition as compact JSON text in the system's form. Returns the empty
// text if encoding fails (a non-finite number put into a configuration by code).
std::string ToJson(const TFlow& flow);

// FromJson into a new definition: the decoded definition or the reader's error.
Result<TFlow> FromJson(std::string_view bytes);

}  // namespace quelta::flow
