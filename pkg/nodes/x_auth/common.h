#pragma once
// What the two password node types share: the description frame, the
// plaintext and algorithm fields.

#include <string>

#include "pkg/nodespec/node_spec.h"

namespace quelta::nodes::x_auth {

// The one hashing scheme: bcrypt at the system's cost.
inline constexpr std::string_view kAlgoBcrypt = "bcrypt_14";

// A spec with the identity, all modes and the ports "in", "out", "error".
nodespec::NodeSpec PasswordNodeSpec(std::string type, std::string name, std::string description);

// The required "algo" options field with its one option, "bcrypt (cost=14)".
nodespec::TField AlgoField(std::string description);

// The required "input_plaintext" field, shared by both types.
nodespec::TField PlaintextField();

// "algo" as a run reads it: "bcrypt_14" when absent or not a text.
std::string ReadAlgo(const nodespec::TNodeConfig& config);

}  // namespace quelta::nodes::x_auth
