#pragma once
// A node placed in a flow definition: its identity, type, configuration and
// where it sits on the canvas and in a task flow.

#include <cstdint>
#include <string>

#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"

namespace quelta::flow {

// The node's configuration object as the definition stores it: an object with
// text keys and JSON values (numbers are doubles after decoding), or null when
// the definition had none. Node types read it through nodespec::TNodeConfig.
using TNodeConfig = Json;

// Position on the editor canvas.
struct TNodePosition {
  int64_t X = 0;
  int64_t Y = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("x", &TNodePosition::X),
        utils::Field("y", &TNodePosition::Y)};
  }

  bool operator==(const TNodePosition&) const = default;
};

// One node of a flow (element of "nodes"). A plain value; share it between
// threads only for reading.
struct TNode {
  std::string Id;
  std::string NodeType;
  std::string Version;
  std::string Name;
  TNodeConfig Config;
  TNodePosition Position;
  int32_t Order = 0;
  std::string StackLevelId;
  int64_t StackLevelPos = 0;
  bool InputFlow = false;
  std::string InputNodeId;

  // The log form "node(<first 8 of Id>|<type>|'<name>')"; an id shorter than
  // eight characters is written as "?".
  std::string String() const;

  static constexpr auto JsonFields() {
    return std::tuple{
        utils::Field("id", &TNode::Id),
        utils::Field("type", &TNode::NodeType),
        utils::Field("version", &TNode::Version),
        utils::Field("name", &TNode::Name),
        utils::Field("config", &TNode::Config),
        utils::Field("pos", &TNode::Position),
        utils::Field("order", &TNode::Order),
        utils::Field("stack_level_id", &TNode::StackLevelId, utils::kOmitEmpty),
        utils::Field("stack_level_pos", &TNode::StackLevelPos, utils::kOmitEmpty),
        utils::Field("input_flow", &TNode::InputFlow),
        utils::Field("input_node_id", &TNode::InputNodeId)};
  }

  bool operator==(const TNode&) const = default;
};

}  // namespace quelta::flow
