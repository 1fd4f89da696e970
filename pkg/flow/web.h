#pragma once
// The parts of a web flow: steps with their blocks and handlers, and the page
// layout. All are plain values: many threads may read one, one may change it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"

namespace quelta::flow {

// Text vocabularies of the web parts. Each is a text, so a definition may hold
// any other text, which the validator reports.
using WebBlockType = std::string;
using HandlerMode = std::string;
using HandlerType = std::string;
using WebRowDirection = std::string;
using WebRowAlign = std::string;

inline constexpr std::string_view kBlockMarkdown = "markdown";
inline constexpr std::string_view kBlockInputText = "input-text";
inline constexpr std::string_view kBlockInputPassword = "input-password";
inline constexpr std::string_view kBlockInputTextarea = "input-textarea";
inline constexpr std::string_view kBlockInputChoice = "input-choice";
inline constexpr std::string_view kBlockInputSelect = "input-select";
inline constexpr std::string_view kBlockInputCheckbox = "input-checkbox";
inline constexpr std::string_view kBlockInputSwitch = "input-switch";
inline constexpr std::string_view kBlockInputYesNo = "input-yes-no";

inline constexpr std::string_view kHandlerModeInit = "init";
inline constexpr std::string_view kHandlerModeBack = "back";
inline constexpr std::string_view kHandlerModeNext = "next";

inline constexpr std::string_view kHandlerTypeStep = "step";
inline constexpr std::string_view kHandlerTypeFlow = "flow";
inline constexpr std::string_view kHandlerTypeRedirect = "redirect";
inline constexpr std::string_view kHandlerTypeNode = "node";

inline constexpr std::string_view kRowDirectionRow = "row";
inline constexpr std::string_view kRowDirectionCol = "col";

inline constexpr std::string_view kRowAlignStart = "start";
inline constexpr std::string_view kRowAlignEnd = "end";
inline constexpr std::string_view kRowAlignCenter = "center";
inline constexpr std::string_view kRowAlignBetween = "between";
inline constexpr std::string_view kRowAlignEven = "even";

// Page settings of a step.
struct StepConfig {
  bool ProgressOn = false;
  int64_t Progress = 0;
  std::string NextLabel;
  std::string BackLabel;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("progress_on", &StepConfig::ProgressOn),
        utils::Field("progress", &StepConfig::Progress),
        utils::Field("next_label", &StepConfig::NextLabel),
        utils::Field("back_label", &StepConfig::BackLabel)};
  }

  bool operator==(const StepConfig&) const = default;
};

// One choice of a choice or select block.
struct WebBlockOption {
  std::string Value;
  std::string Text;
  std::string Desc;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("value", &WebBlockOption::Value),
        utils::Field("text", &WebBlockOption::Text),
        utils::Field("desc", &WebBlockOption::Desc)};
  }

  bool operator==(const WebBlockOption&) const = default;
};

// One element of a step: markdown or an input that fills a page value.
struct WebBlock {
  std::string Id;
  std::string StepId;
  WebBlockType Type;
  std::string Markdown;
  std::string Label;
  std::string Key;
  bool Required = false;
  std::vector<WebBlockOption> Options;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &WebBlock::Id),
        utils::Field("step_id", &WebBlock::StepId),
        utils::Field("type", &WebBlock::Type),
        utils::Field("markdown", &WebBlock::Markdown, utils::kOmitEmpty),
        utils::Field("label", &WebBlock::Label, utils::kOmitEmpty),
        utils::Field("key", &WebBlock::Key, utils::kOmitEmpty),
        utils::Field("required", &WebBlock::Required, utils::kOmitEmpty),
        utils::Field("options", &WebBlock::Options, utils::kOmitEmpty)};
  }

  bool operator==(const WebBlock&) const = default;
};

// One action of a step, run on entering it ("init") or leaving it.
struct Handler {
  std::string Id;
  HandlerMode Mode;
  HandlerType Type;
  int64_t Order = 0;
  bool Enabled = false;
  std::string Condition;
  std::string StepId;
  std::string FlowId;
  std::string NodeId;
  std::string Redirect;
  bool Immediate = false;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &Handler::Id),
        utils::Field("mode", &Handler::Mode),
        utils::Field("type", &Handler::Type),
        utils::Field("order", &Handler::Order),
        utils::Field("enabled", &Handler::Enabled),
        utils::Field("condition", &Handler::Condition, utils::kOmitEmpty),
        utils::Field("step_id", &Handler::StepId, utils::kOmitEmpty),
        utils::Field("flow_id", &Handler::FlowId, utils::kOmitEmpty),
        utils::Field("node_id", &Handler::NodeId, utils::kOmitEmpty),
        utils::Field("redirect", &Handler::Redirect, utils::kOmitEmpty),
        utils::Field("immediate", &Handler::Immediate, utils::kOmitEmpty)};
  }

  bool operator==(const Handler&) const = default;
};

// One step (page) of a web flow. Absent lists stay absent (written as null).
struct Step {
  std::string Id;
  int64_t Order = 0;
  std::string Name;
  StepConfig Config;
  std::optional<std::vector<WebBlock>> Blocks;
  std::optional<std::vector<Handler>> Handlers;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &Step::Id),
        utils::Field("order", &Step::Order),
        utils::Field("name", &Step::Name),
        utils::Field("config", &Step::Config),
        utils::Field("blocks", &Step::Blocks),
        utils::Field("handlers", &Step::Handlers)};
  }

  bool operator==(const Step&) const = default;
};

// One row of the page layout; rows nest through ParentId.
struct WebRow {
  std::string Id;
  std::string ParentId;
  int64_t Order = 0;
  WebRowDirection Direction;
  WebRowAlign Align;
  int64_t Width = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &WebRow::Id),
        utils::Field("pid", &WebRow::ParentId),
        utils::Field("order", &WebRow::Order),
        utils::Field("direction", &WebRow::Direction),
        utils::Field("align", &WebRow::Align),
        utils::Field("width", &WebRow::Width)};
  }

  bool operator==(const WebRow&) const = default;
};

// What an element shows, passed to the page unchanged: an object with text
// keys and JSON values, or null when absent.
using WebElementConfig = Json;

// One element of the page layout, held by a row.
struct WebElement {
  std::string Id;
  std::string RowId;
  int64_t Order = 0;
  int64_t Width = 0;
  std::string Kind;
  WebElementConfig Conf;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &WebElement::Id),
        utils::Field("rid", &WebElement::RowId),
        utils::Field("order", &WebElement::Order),
        utils::Field("width", &WebElement::Width),
        utils::Field("kind", &WebElement::Kind),
        utils::Field("conf", &WebElement::Conf)};
  }

  bool operator==(const WebElement&) const = default;
};

// The page layout of a web flow.
struct WebLayout {
  std::optional<std::vector<WebRow>> Rows;
  std::optional<std::vector<WebElement>> Elements;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("rows", &WebLayout::Rows),
        utils::Field("elements", &WebLayout::Elements)};
  }

  bool operator==(const WebLayout&) const = default;
};

}  // namespace quelta::flow
