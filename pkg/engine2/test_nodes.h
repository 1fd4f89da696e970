#pragma once
// Node types for engine tests, benchmarks and the flow-run driver: a node that
// carries out the list of actions in its configuration, so one type covers
// emitting, failing, throwing, store writes, status, user output and subflows.
//
// Configuration {"actions": [ ... ]}, each action one of:
//   {"emit": "<port>", "data": <value>}  emits <value>; without "data", the input's data
//                                        (shared with the input, as forwarding nodes do)
//   {"emit": "<port>", "meta": "<key>"}  emits {"<key>": <value of the meta copy>}
//   {"emit": "<port>", "store": "<key>"} emits {"<key>": <value of the data copy>}
//   {"emit": "<port>", "address": true} emits the input's address as the node got it:
//                                        {"dst_node_id", "dst_node_key", "flow_id",
//                                        "input_key"}
//   {"put": "<key>", "value": <v>}       emits on "out" the input object with <key> set
//   {"set": "<key>", "value": <value>}   writes the data-store copy
//   {"set": "<key>", "input": true}      the same with the node's input data
//   {"status": "<s>", "message": "<m>", "http": "<h>"}
//   {"output": <value>}                  SetFlowOutput
//   {"fail": "<text>"}                   returns an error
//   {"throw": "<text>"}                  throws std::runtime_error
//   {"sleep_ms": <n>}
//   {"subflow": "<id>", "inject": b, "read": b, "deep": b}
//                                        emits the result on "out", or
//                                        {"error": text, "child": <output data>} on
//                                        "error" (soft failure)
//   {"event": "<type>"}                  raises a user event, emits it
//   {"schedule": "<flow id>", "source": "<id>"}  asks for a schedule, emits its id
//   {"kv_set": "<key>", "value": <v>}    StoreSet("global", key, false, none, v)
//   {"kv_set": "<key>", "input": true}   the same with the node's input data
//   {"kv_set": "<key>", "meta": "<m>"}   the same with meta value <m> (null when unset)
// A configuration with "invalid": true fails CheckConfig with "invalid is set".

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "pkg/data/constructors.h"
#include "pkg/nodespec/node_spec.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/json.h"

namespace quelta::engine2::testing {

// A node type whose behaviour its configuration describes. The counter of the
// cached variant counts the executions of one instance.
class ActionNode : public nodespec::INode {
 public:
  ActionNode(std::string type, bool task, bool graph, bool web, bool cache)
      : type_(std::move(type)), task_(task), graph_(graph), web_(web), cache_(cache) {}

  Result<void> CheckConfig(const nodespec::TNodeConfig& config) const override {
    if (config.GetBoolField("invalid", false)) return Fail("invalid is set");
    return {};
  }

  Result<void> RunWithContext(nodespec::TNodeRunContext ctx) override {
    ++runs_;
    const Json* actions = ctx.Config.Find("actions");
    if (!actions || !actions->is_array()) return {};
    for (const Json& a : *actions) {
      if (auto done = act(ctx, a); !done) return done;
    }
    return {};
  }

  nodespec::NodeSpec Spec() const override {
    auto s = nodespec::CreateNodeSpec(type_, "0", "Test " + type_, "test node");
    if (task_) s.IsModeTask();
    if (graph_) s.IsModeGraph();
    if (web_) s.IsModeWeb();
    s.SetCache(cache_);
    s.SetReadsMeta(true);
    s.AddAttachment(nodespec::NewInputAttachment("in"));
    s.AddAttachment(nodespec::NewInputAttachment("in2"));
    s.AddAttachment(nodespec::NewOutputAttachment("out"));
    s.AddAttachment(nodespec::NewOutputAttachment("error"));
    return s;
  }

 private:
  static std::string text(const Json& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  static bool flag(const Json& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_boolean() && it->get<bool>();
  }
  static void emit(nodespec::TNodeRunContext& ctx, const std::string& port, const Json& value) {
    ctx.OutputFn(port, data::FromJsonInterfaceMustParse(data::kOriginNode, value));
  }

  Result<void> act(nodespec::TNodeRunContext& ctx, const Json& a) {
    auto& ec = ctx.EngineCtx;
    if (a.contains("emit")) {
      if (a.contains("meta")) {
        auto key = text(a, "meta");
        emit(ctx, text(a, "emit"), Json{{key, ec.StoreMeta->GetDefault(key, nullptr)}});
      } else if (a.contains("store")) {
        auto key = text(a, "store");
        emit(ctx, text(a, "emit"), Json{{key, ec.StoreData->GetDefault(key, nullptr)}});
      } else if (a.contains("data")) {
        emit(ctx, text(a, "emit"), a["data"]);
      } else if (a.contains("address")) {
        const auto& m = ctx.InputEnv.Meta;
        emit(ctx, text(a, "emit"),
             Json{{"dst_node_id", m.DstNodeId}, {"dst_node_key", m.DestNodeKey}, {"flow_id", m.FlowId},
                  {"input_key", ctx.InputKey}});
      } else if (a.contains("count")) {
        emit(ctx, text(a, "emit"), Json{{"runs", runs_}});
      } else {
        ctx.OutputFn(text(a, "emit"), data::FromEnvelopeDataMustParse(data::kOriginNode, ctx.InputEnv));
      }
    } else if (a.contains("put")) {
      Json out = ctx.InputEnv.GetData().is_object() ? ctx.InputEnv.GetData() : Json::object();
      out[text(a, "put")] = a.value("value", Json());
      emit(ctx, "out", out);
    } else if (a.contains("set")) {
      (void)ec.StoreData->Set(text(a, "set"), flag(a, "input") ? ctx.InputEnv.GetData() : a.value("value", Json()));
    } else if (a.contains("status")) {
      ec.SetStatus(text(a, "status"), text(a, "message"), text(a, "http"));
    } else if (a.contains("output")) {
      return ec.SetFlowOutput(data::FromJsonInterfaceMustParse(data::kOriginNode, a["output"]));
    } else if (a.contains("fail")) {
      return Fail(text(a, "fail"));
    } else if (a.contains("throw")) {
      throw std::runtime_error(text(a, "throw"));
    } else if (a.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(a["sleep_ms"].get<int64_t>()));
    } else if (a.contains("subflow")) {
      auto r = ec.RunSubFlow(text(a, "subflow"), ctx.InputEnv, flag(a, "inject"), flag(a, "read"), flag(a, "deep"));
      if (r.Err) {
        emit(ctx, "error", Json{{"error", r.Err->message}, {"child", r.Output.GetData()}});
      } else {
        ctx.OutputFn("out", r.Output);
      }
    } else if (a.contains("event")) {
      auto raised = ec.CreateEvent(events::CreateUser(text(a, "event")));
      if (!raised) return std::unexpected(raised.error());
      emit(ctx, "out",
           Json{{"sfid", raised->SourceFlowId}, {"ofid", raised->OriginFlowId}, {"otid", raised->OriginTriggerId}});
    } else if (a.contains("schedule")) {
      nodespec::TScheduleRequest req;
      req.FlowId = text(a, "schedule");
      req.Name = "test";
      req.SourceFlowId = text(a, "source");
      req.RunAfterTs = std::chrono::system_clock::now() + std::chrono::minutes(5);
      auto id = ec.CreateScheduleTrigger(req);
      if (!id) return std::unexpected(id.error());
      emit(ctx, "out", Json{{"id", *id}});
    } else if (a.contains("kv_set")) {
      Json stored = a.value("value", Json());
      if (flag(a, "input")) stored = ctx.InputEnv.GetData();
      if (a.contains("meta")) stored = ec.StoreMeta->GetDefault(text(a, "meta"), nullptr);
      auto value = utils::WriteJson(stored);
      return ec.StoreSet("global", text(a, "kv_set"), false, std::nullopt, *value);
    }
    return {};
  }

  std::string type_;
  bool task_, graph_, web_, cache_;
  int64_t runs_ = 0;
};

// Registers the test types for the life of the object: "test_action" (every
// mode), "test_graph" (graph only), "test_cached" (graph, one instance per node
// for the run).
class TestNodeTypes {
 public:
  TestNodeTypes()
      : action_(factory("test_action", true, true, true, false)),
        graph_(factory("test_graph", false, true, false, false)),
        cached_(factory("test_cached", false, true, false, true)) {}

  static nodespec::TNodeFactoryFn factory(std::string type, bool task, bool graph, bool web, bool cache) {
    return [=] { return std::make_shared<ActionNode>(type, task, graph, web, cache); };
  }

 private:
  registry::ScopedTestRegistration action_, graph_, cached_;
};

}  // namespace quelta::engine2::testing
