/*
 * Formats a node for log lines; an Id of exactly eight characters is kept whole.
 */
#include "pkg/flow/node.h"

namespace quelta::flow {

std::string TNode::String() const {
  std::string id = Id.size() < 8 ? std::string("?") : Id.substr(0, 8);
  return "node(" + id + "|" + NodeType + "|'" + Name + "')";
}

}  // namespace quelta::flow
