/*
 * Builds the parts of the spec that the hash and compare nodes have in common and reads the
 * algorithm setting for their runs. Each node starts from the shared spec and adds its own fields.
 */
#include "pkg/nodes/x_auth/common.h"

#include "pkg/utils/bcrypt.h"

namespace quelta::nodes::x_auth {

nodespec::NodeSpec PasswordNodeSpec(std::string type, std::string name, std::string description) {
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec(std::move(type), "0", std::move(name), std::move(description));
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", ""));
  return spec;
}

// The label takes its number from kBcryptCost, while the stored value is the fixed text
// kAlgoBcrypt. Saved configurations hold that value, so changing it would make both nodes refuse
// them.
nodespec::TField AlgoField(std::string description) {
  return nodespec::NewOptionsField("algo")
      .SetName("Hash algorithm")
      .SetDescription(std::move(description))
      .SetRequired(true)
      .SetDefault(std::string(kAlgoBcrypt))
      .SetOrder(10)
      .AddOption("bcrypt (cost=" + std::to_string(utils::kBcryptCost) + ")", std::string(kAlgoBcrypt), "");
}

nodespec::TField PlaintextField() {
  return nodespec::NewStringField("input_plaintext")
      .SetName("Plaintext input")
      .SetDescription("Use a variable expression to use a value from data (${data:plaintext} or input "
                      "(${in:plaintext}) stores")
      .SetRequired(true)
      .SetDefault("")
      .SetOrder(0);
}

// More lenient than the CheckConfig methods, which read a missing algorithm as "" and refuse it.
std::string ReadAlgo(const nodespec::TNodeConfig& config) {
  return config.GetStringField("algo", std::string(kAlgoBcrypt));
}

}  // namespace quelta::nodes::x_auth
