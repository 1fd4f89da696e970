/*
 * Builds node type descriptions, drops their internal ports and encodes them as JSON. The JSON
 * carries the stored Identifier, while GetIdentifier joins the current Type and Version, so
 * changing either after creation makes the two differ.
 */
#include "pkg/nodespec/node_spec.h"

#include "pkg/utils/json_record.h"

namespace quelta::nodespec {

std::string NodeSpec::GetIdentifier() const { return Type + "--" + Version; }

void NodeSpec::FilterInternals() {
  std::map<std::string, TAttachmentPoint> kept;
  for (const auto& [key, point] : Attachments) {
    if (!point.IsInternal) kept.emplace(key, point);
  }
  Attachments = std::move(kept);
}

NodeSpec CreateNodeSpec(std::string type, std::string version, std::string name, std::string description) {
  NodeSpec spec;
  // Must run before the moves below, which leave type and version with unspecified contents.
  spec.Identifier = type + "--" + version;
  spec.Type = std::move(type);
  spec.Version = std::move(version);
  spec.Name = std::move(name);
  spec.Description = std::move(description);
  return spec;
}

Result<void> AppendJson(std::string& out, const NodeSpec& spec) { return utils::AppendRecord(out, spec); }

Result<std::string> ToJson(const NodeSpec& spec) { return utils::EncodeRecord(spec); }

}  // namespace quelta::nodespec
