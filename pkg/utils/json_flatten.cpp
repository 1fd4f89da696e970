#include "pkg/utils/json_flatten.h"

#include <string>
#include <utility>
#include <vector>

namespace quelta::utils {

Json FlattenJson(const Json& value, std::string_view separator, std::string_view prefix) {
  Json out = Json::object();
  if (!value.is_object() && !value.is_array()) return out;
  // Each entry is a container still to walk and the key that leads to it
  // (empty for the root, whose members join the prefix without a separator).
  std::vector<std::pair<const Json*, std::string>> stack{{&value, std::string()}};
  // Entries are walked depth first; members are pushed in reverse so that the
  // output sees them in member order.
  while (!stack.empty()) {
    auto [node, key] = std::move(stack.back());
    stack.pop_back();
    bool root = node == &value;
    std::vector<std::pair<const Json*, std::string>> children;
    auto add = [&](const Json& child, std::string_view name) {
      std::string joined = root ? std::string(prefix) : key + std::string(separator);
      joined += name;
      if (child.is_object() || child.is_array()) {
        children.emplace_back(&child, std::move(joined));
      } else {
        out[joined] = child;
      }
    };
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) add(*it, it.key());
    } else {
      for (size_t i = 0; i < node->size(); ++i) add((*node)[i], std::to_string(i));
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

}  // namespace quelta::utils
