#include "pkg/registry/registry.h"

#include "pkg/utils/json.h"

// Node packages, one include per built-in type that has landed (the slots are
// listed in BuiltinFactories below).
#include "pkg/nodes/hl_branch/node.h"
#include "pkg/nodes/hl_merge/node.h"
#include "pkg/nodes/hl_passthrough/node.h"
#include "pkg/nodes/ui_brand/node.h"
#include "pkg/nodes/x_auth/compare.h"
#include "pkg/nodes/x_auth/hash.h"
#include "pkg/nodes/x_dns/node.h"
#include "pkg/nodes/x_event/node.h"
#include "pkg/nodes/x_http/node.h"
#include "pkg/nodes/x_javascript/node.h"
#include "pkg/nodes/x_javascript_condition/node.h"
#include "pkg/nodes/x_json/get.h"
#include "pkg/nodes/x_json/remove.h"
#include "pkg/nodes/x_json/set.h"
#include "pkg/nodes/x_json_flatten/node.h"
#include "pkg/nodes/x_jwt_create/node.h"
#include "pkg/nodes/x_jwt_parse/node.h"
#include "pkg/nodes/x_output/node.h"
#include "pkg/nodes/x_schedule/node.h"
#include "pkg/nodes/x_status/node.h"
#include "pkg/nodes/x_store_get/node.h"
#include "pkg/nodes/x_store_keys/node.h"
#include "pkg/nodes/x_store_rm/node.h"
#include "pkg/nodes/x_store_set/node.h"
#include "pkg/nodes/x_subflow/node.h"
#include "pkg/nodes/x_subflow_loop/node.h"
#include "pkg/nodes/x_wait/node.h"

namespace quelta::registry {
namespace {

// A factory that makes a fresh, empty instance per call.
template <class T>
nodespec::TNodeFactoryFn Make() {
  return [] { return std::make_shared<T>(); };
}

// A factory that hands out one shared instance, for node records without state.
template <class T>
nodespec::TNodeFactoryFn Shared() {
  auto instance = std::make_shared<T>();
  return [instance] { return instance; };
}

// The built-in node types in the order they are registered. Every type has a
// slot; a node package that lands replaces its slot's comment with its factory
// line, e.g. `Make<nodes::x_json::NodeJsonGet>(),  // 20 json_get`, adds its
// include above and its target to DEPS in this directory's CMakeLists.txt. A
// type whose package has not landed is absent (GetNodeInstance reports it not
// found); nothing stands in for it.
std::vector<nodespec::TNodeFactoryFn> BuiltinFactories() {
  return {
      Make<nodes::hl_passthrough::BaseNode>(),      //  1 "passthrough"
      Make<nodes::x_http::Node>(),                  //  2 "http"
      Make<nodes::x_javascript::Node>(),            //  3 "javascript"
      Make<nodes::x_javascript_condition::Node>(),  //  4 "javascript-condition"
      Make<nodes::x_subflow::Node>(),               //  5 "subflow"
      Make<nodes::x_schedule::Node>(),              //  6 "schedule"
      Make<nodes::x_event::Node>(),                 //  7 "event"
      Shared<nodes::x_status::Node>(),              //  8 "status"
      Make<nodes::x_jwt_create::Node>(),            //  9 "jwt_create"
      Make<nodes::x_jwt_parse::Node>(),             // 10 "jwt_parse"
      Make<nodes::x_store_set::NodeStoreSet>(),     // 11 "kv_set"
      Make<nodes::x_store_get::NodeStoreGet>(),     // 12 "kv_get"
      Make<nodes::x_store_rm::NodeStoreRm>(),       // 13 "kv_rm"
      Make<nodes::x_store_keys::NodeStoreList>(),   // 14 "kv_keys"
      Make<nodes::x_wait::NodeWait>(),              // 15 "wait"
      Make<nodes::x_subflow_loop::Node>(),          // 16 "subflow_loop"
      Make<nodes::x_json_flatten::Node>(),          // 17 "json_flatten"
      Make<nodes::x_json::NodeJsonRemove>(),        // 18 "json_remove"
      Make<nodes::x_json::NodeJsonSet>(),           // 19 "json_set"
      Make<nodes::x_json::NodeJsonGet>(),           // 20 "json_get"
      Make<nodes::x_dns::NodeDns>(),                // 21 "dns_query"
      Make<nodes::x_auth::NodePasswordHash>(),      // 22 "password_hash"
      Make<nodes::x_auth::NodePasswordCompare>(),   // 23 "password_compare"
      Make<nodes::x_output::Node>(),                // 24 "output"
      Shared<nodes::hl_branch::Node>(),             // 25 "branch"
      Make<nodes::hl_merge::Node>(),                // 26 "merge"
      Make<nodes::ui_brand::Node>(),                // 27 "uibrand"
  };
}

}  // namespace

Registry& Registry::RegisterNode(nodespec::TNodeFactoryFn factory) {
  nodespec::NodeSpec spec = factory()->Spec();
  std::string type = spec.Type;
  if (!factories_.contains(type)) order_.push_back(type);
  specs_.insert_or_assign(type, std::move(spec));
  factories_.insert_or_assign(std::move(type), std::move(factory));
  return *this;
}

Result<std::shared_ptr<nodespec::INode>> Registry::GetNodeInstance(std::string_view type) const {
  if (const nodespec::TNodeFactoryFn* factory = FindNodeFactory(type)) return (*factory)();
  return Fail("node type '" + std::string(type) + "' not found");
}

const nodespec::TNodeFactoryFn* Registry::FindNodeFactory(std::string_view type) const {
  auto it = factories_.find(type);
  return it == factories_.end() ? nullptr : &it->second;
}

std::optional<nodespec::NodeSpec> Registry::GetNodeSpec(std::string_view type) const {
  if (const nodespec::NodeSpec* spec = FindNodeSpec(type)) return *spec;
  return std::nullopt;
}

const nodespec::NodeSpec* Registry::FindNodeSpec(std::string_view type) const {
  auto it = specs_.find(type);
  return it == specs_.end() ? nullptr : &it->second;
}

Result<std::string> Registry::Catalogue() const {
  std::string out = "{";
  for (const auto& [type, spec] : specs_) {  // ascending by type
    if (out.size() > 1) out += ',';
    utils::AppendJsonString(out, type);
    out += ':';
    nodespec::NodeSpec shown = spec;
    shown.FilterInternals();
    if (auto ok = nodespec::AppendJson(out, shown); !ok) return std::unexpected(ok.error());
  }
  out += '}';
  return out;
}

Registry NewBuiltinRegistry() {
  Registry r;
  for (auto& factory : BuiltinFactories()) r.RegisterNode(std::move(factory));
  return r;
}

Registry& Global() {
  static Registry global = NewBuiltinRegistry();
  return global;
}

ScopedTestRegistration::ScopedTestRegistration(nodespec::TNodeFactoryFn factory) {
  Registry& r = Global();
  nodespec::NodeSpec spec = factory()->Spec();
  type_ = spec.Type;
  if (auto it = r.specs_.find(type_); it != r.specs_.end()) {
    oldSpec_ = it->second;
    oldFactory_ = r.factories_.at(type_);
    hadEntry_ = true;
  }
  r.RegisterNode(std::move(factory));
}

ScopedTestRegistration::~ScopedTestRegistration() {
  Registry& r = Global();
  if (hadEntry_) {
    r.specs_.insert_or_assign(type_, *oldSpec_);
    r.factories_.insert_or_assign(type_, oldFactory_);
    return;
  }
  r.specs_.erase(type_);
  r.factories_.erase(type_);
  std::erase(r.order_, type_);
}

}  // namespace quelta::registry
