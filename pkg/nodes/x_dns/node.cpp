/*
 * Checks the settings of a DNS lookup, runs it through Lookup and emits one JSON record with the
 * outcome. Target and Record read the config for both CheckConfig and RunWithContext, so the two
 * agree on defaults: a missing record is "A", a missing target is empty. A failed lookup becomes
 * data for the flow on "error", while an empty setting fails the run with nothing emitted.
 */
#include "pkg/nodes/x_dns/node.h"

#include "pkg/nodes/x_dns/resolver.h"
#include "pkg/nodespec/send_output.h"

namespace quelta::nodes::x_dns {
namespace {

// CheckConfig matches these exactly, case included, and Spec offers them in this order. A type
// added here also needs a branch in Lookup and a mention in CheckConfig's error text.
constexpr const char* kRecords[] = {"A", "TXT", "CNAME", "NS", "MX"};

std::string Target(const nodespec::TNodeConfig& c) { return c.GetStringField("target", ""); }
std::string Record(const nodespec::TNodeConfig& c) { return c.GetStringField("record", "A"); }

}  // namespace

nodespec::NodeSpec NodeDns::Spec() const {
  nodespec::NodeSpec spec =
      nodespec::CreateNodeSpec("dns_query", "0", "DNS Query", "Perform an NS/A/CNAME/TXT/MX record lookup");
  spec.IsModeAll();
  spec.AddAttachment(nodespec::NewInputAttachment("in").SetName("Input", "Default input"));
  spec.AddAttachment(nodespec::NewOutputAttachment("out").SetName("Output", "Default output"));
  spec.AddAttachment(nodespec::NewOutputAttachment("error").SetName("Error", ""));
  spec.AddField(nodespec::NewStringField("target")
                    .SetName("Target")
                    .SetDescription("The name or host to query, as appropriate for the record type")
                    .SetRequired(true)
                    .SetDefault("")
                    .SetOrder(0));
  nodespec::TField record = nodespec::NewOptionsField("record")
                                .SetName("Record")
                                .SetDescription("Type of DNS record to query")
                                .SetRequired(true)
                                .SetDefault("A")
                                .SetOrder(10);
  for (const char* r : kRecords) record = record.AddOption(r, r, "");
  spec.AddField(record);
  return spec;
}

Result<void> NodeDns::CheckConfig(const nodespec::TNodeConfig& config) const {
  if (Target(config).empty()) return Fail("target is required");
  const std::string record = Record(config);
  if (record.empty()) return Fail("record is required");
  if (std::find(std::begin(kRecords), std::end(kRecords), record) == std::end(kRecords)) {
    return Fail("invalid record type: " + record + " (one of A, TXT, CNAME, NS, MX)");
  }
  return {};
}

Result<void> NodeDns::RunWithContext(nodespec::TNodeRunContext ctx) {
  Ctx = std::move(ctx);
  const std::string target = Target(Ctx.Config);
  const std::string record = Record(Ctx.Config);
  // Tested again because a setting that is non-empty for CheckConfig, such as "${in:host}", can
  // turn out empty in a run.
  if (target.empty()) return Fail("target is required");
  if (record.empty()) return Fail("record is required");
  // Starts as the failure record: the error path adds only its text and leaves "result" null,
  // while success overwrites "result" and "ok".
  Json out = {{"result", nullptr}, {"ok", false}, {"target", target}, {"record", record}};
  Result<Json> found = Lookup(record, target);
  if (!found) {
    out["error"] = found.error().message;
    return nodespec::SendOutput(Ctx, "error", std::move(out));
  }
  out["result"] = std::move(*found);
  out["ok"] = true;
  return nodespec::SendOutput(Ctx, "out", std::move(out));
}

}  // namespace quelta::nodes::x_dns
