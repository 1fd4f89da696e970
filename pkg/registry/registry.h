#pragma once
// The node type registry: every node type the system offers, its spec and the
// factory that makes its instances.
//
//   Result<std::shared_ptr<nodespec::INode>> node = registry::Global().GetNodeInstance("json_get");

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nodespec/node_spec.h"
#include "pkg/utils/error.h"

namespace quelta::registry {

// Node types by type text. Filled during program start, before other threads
// run; read without a lock afterwards by any number of threads.
class Registry {
 public:
  // Calls the factory once, asks the instance for its Spec() and stores spec
  // and factory under the NodeSpec's Type, replacing an earlier registration of the
  // type. Returns the registry so that registrations chain.
  Registry& RegisterNode(nodespec::TNodeFactoryFn factory);

  // A new instance from the type's factory (types match exactly); an unknown
  // type fails with "node type '<type>' not found".
  Result<std::shared_ptr<nodespec::INode>> GetNodeInstance(std::string_view type) const;
  // The type's factory without copying it, or null for an unknown type. Valid
  // as long as the registration stands (a new one of the type replaces it).
  const nodespec::TNodeFactoryFn* FindNodeFactory(std::string_view type) const;

  // A copy of the type's spec, or nullopt for an unknown type.
  std::optional<nodespec::NodeSpec> GetNodeSpec(std::string_view type) const;

  // The registered spec without copying it (for per-execution look-ups), or
  // null for an unknown type. Valid as long as the registration stands.
  const nodespec::NodeSpec* FindNodeSpec(std::string_view type) const;

  // The NodeSpec map itself, keyed by type.
  const std::map<std::string, nodespec::NodeSpec, std::less<>>& Specs() const { return specs_; }

  // The registered types in the order of their first registration.
  const std::vector<std::string>& Types() const { return order_; }

  // The node catalogue: a JSON object with one member per type (ascending by
  // type), each the type's spec without internal attachment points.
  // Fails only for a spec whose default or example value has no JSON form.
  Result<std::string> Catalogue() const;

 private:
  friend class ScopedTestRegistration;

  std::map<std::string, nodespec::NodeSpec, std::less<>> specs_;
  std::map<std::string, nodespec::TNodeFactoryFn, std::less<>> factories_;
  std::vector<std::string> order_;
};

// A registry holding every built-in node type, in the fixed order.
Registry NewBuiltinRegistry();

// The one registry of the process: the built-in types, made on first use
// (call it during start, before other threads run).
Registry& Global();

// Adds a node type to Global() for the life of the object and restores the
// earlier state (the replaced registration, or no entry) when it ends. For
// tests only: the registry is otherwise never changed after start.
class ScopedTestRegistration {
 public:
  explicit ScopedTestRegistration(nodespec::TNodeFactoryFn factory);
  ~ScopedTestRegistration();
  ScopedTestRegistration(const ScopedTestRegistration&) = delete;
  ScopedTestRegistration& operator=(const ScopedTestRegistration&) = delete;

 private:
  std::string type_;
  std::optional<nodespec::NodeSpec> oldSpec_;
  nodespec::TNodeFactoryFn oldFactory_;
  bool hadEntry_ = false;
};

}  // namespace quelta::registry
