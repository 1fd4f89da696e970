#pragma once
// The contract between the engine and the node types: the interface INode and
// the NodeSpec with which a type describes itself.
//
//   NodeSpec Spec() const override {
//     NodeSpec s = CreateNodeSpec("wait", "0", "Wait", "Wait up to 5 seconds");
//     s.IsModeAll();
//     s.AddAttachment(NewInputAttachment("in"));
//     s.AddField(NewIntField("ms").SetName("Milliseconds").SetDefault(1000));
//     return s;
//   }

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/nodespec/attachment_point.h"
#include "pkg/nodespec/field_spec.h"
#include "pkg/nodespec/node_config.h"
#include "pkg/nodespec/run_context.h"
#include "pkg/utils/error.h"

namespace quelta::nodespec {

// The run status held in the meta key "status".
using TFlowStatus = std::string;

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusNotOk = "not-ok";
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusError = "error";

// A node type's description: identity, modes, ports and fields. Built once at
// start, then only read.
struct NodeSpec {
  std::string Type;
  std::string Version;
  std::string Identifier;
  std::string Name;
  std::string Description;
  bool ModeTask = false;
  bool ModeGraph = false;
  bool ModeWeb = false;
  bool Cache = false;
  // Whether executions read their meta store copy (TEngineContext::StoreMeta).
  // Only such types get the run's meta values, with the node's id and name;
  // the others get an empty meta store, which spares every cached definition a
  // meta map per node. Not part of the catalogue form.
  bool ReadsMeta = false;
  // Whether executions change their input's data in place when they hold the
  // only reference to it (data::TakeData), copying it otherwise. Whatever keeps
  // a reference to such a node's input (the run history) makes every run copy
  // it. Not part of the catalogue form.
  bool ChangesInputInPlace = false;
  std::map<std::string, TAttachmentPoint> Attachments;
  std::map<std::string, TField> Fields;

  // "<Type>--<Version>".
  std::string GetIdentifier() const;

  // Each sets its mode flag; IsModeAll sets all three.
  void IsModeTask() { ModeTask = true; }
  void IsModeGraph() { ModeGraph = true; }
  void IsModeWeb() { ModeWeb = true; }
  void IsModeAll() { ModeTask = ModeGraph = ModeWeb = true; }
  void SetCache(bool cache) { Cache = cache; }
  void SetReadsMeta(bool reads) { ReadsMeta = reads; }
  void SetChangesInputInPlace(bool changes) { ChangesInputInPlace = changes; }

  // Put the item under its Key, replacing one with the same key.
  void AddField(const TField& field) { Fields.insert_or_assign(field.Key, field); }
  void AddAttachment(const TAttachmentPoint& point) { Attachments.insert_or_assign(point.Key, point); }

  // Keeps only the attachment points that are not internal.
  void FilterInternals();

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("type", &NodeSpec::Type, utils::kOmitEmpty),
                      utils::Field("version", &NodeSpec::Version, utils::kOmitEmpty),
                      utils::Field("identifier", &NodeSpec::Identifier),
                      utils::Field("name", &NodeSpec::Name),
                      utils::Field("description", &NodeSpec::Description),
                      utils::Field("mode_task", &NodeSpec::ModeTask),
                      utils::Field("mode_graph", &NodeSpec::ModeGraph),
                      utils::Field("mode_web", &NodeSpec::ModeWeb),
                      utils::Field("cache", &NodeSpec::Cache, utils::kOmitEmpty),
                      utils::Field("attachments", &NodeSpec::Attachments),
                      utils::Field("fields", &NodeSpec::Fields, utils::kOmitEmpty)};
  }
};

// A spec with the four texts, Identifier "<type>--<version>", no modes, no
// cache, no ports and no fields.
NodeSpec CreateNodeSpec(std::string type, std::string version, std::string name, std::string description);

// Appends the NodeSpec's JSON form (the catalogue form) to `out`. Fails only for a
// default or example value with no JSON form.
Result<void> AppendJson(std::string& out, const NodeSpec& spec);
// The NodeSpec's JSON form, or the error of AppendJson.
Result<std::string> ToJson(const NodeSpec& spec);

// A node type's implementation. The engine makes one instance per execution
// (or per node for the whole run for a cached type in a graph flow); an
// instance is used by one thread at a time, except the shared stateless
// instances some types hand out.
class INode {
 public:
  virtual ~INode() = default;

  // No error when the configuration, as stored in the definition (expressions
  // not substituted), is acceptable; else the reason.
  virtual Result<void> CheckConfig(const TNodeConfig& config) const = 0;

  // One execution. A returned error is a node failure; soft failures are
  // emitted on "error" and return no error.
  virtual Result<void> RunWithContext(TNodeRunContext ctx) = 0;

  // The type's description; the same on every call.
  virtual NodeSpec Spec() const = 0;
};

// Makes a node instance.
using TNodeFactoryFn = std::function<std::shared_ptr<INode>()>;

}  // namespace quelta::nodespec
