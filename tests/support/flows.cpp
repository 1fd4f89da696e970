/*
 * Builds the JSON flow definitions that tests post to the admin API. The node helpers wrap their
 * settings through Node, and TaskFlow then places the finished nodes on one level.
 */
#include "tests/support/flows.h"

namespace quelta::testing {

using Json = nlohmann::json;

Json TaskFlow(const std::string& name, Json nodes) {
  int pos = 0;
  for (Json& n : nodes) {
    // Positions count from 1 in array order. `nodes` is a copy, so the caller's array stays
    // unchanged.
    n["stack_level_id"] = "l1";
    n["stack_level_pos"] = ++pos;
    n["input_flow"] = true;
  }
  return {{"name", name},
          {"mode", "task"},
          {"task_levels", Json::array({{{"id", "l1"}, {"order", 1}, {"name", "one"}}})},
          {"nodes", std::move(nodes)}};
}

Json Node(const std::string& id, const std::string& type, Json config) {
  return {{"id", id}, {"type", type}, {"version", "0"}, {"name", id}, {"config", std::move(config)}};
}

Json JsNode(const std::string& id, const std::string& code) { return Node(id, "javascript", {{"code", code}}); }

Json EventNode(const std::string& id, const std::string& type) {
  return Node(id, "event", {{"type", type}, {"persistent", true}, {"include_node_input", true}});
}

}  // namespace quelta::testing
