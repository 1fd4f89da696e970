#pragma once
// Flow definitions of real node types, as the admin API takes them, for the suites that
// drive a real server.

#include <string>

#include <nlohmann/json.hpp>

namespace quelta::testing {

// A task flow of one level running `nodes` one after the other, each on the flow's input.
nlohmann::json TaskFlow(const std::string& name, nlohmann::json nodes);
// A node of `type` with `config`.
nlohmann::json Node(const std::string& id, const std::string& type, nlohmann::json config);
nlohmann::json JsNode(const std::string& id, const std::string& code);
// A node raising a persistent event of `type` with the node input.
nlohmann::json EventNode(const std::string& id, const std::string& type);

}  // namespace quelta::testing
