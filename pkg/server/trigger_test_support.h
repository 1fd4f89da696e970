#pragma once
// Test helpers shared by the event-trigger and schedule-trigger tests: saved
// flows of the test node type and trigger rows.

#include <string>

#include "pkg/db/record.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_trigger_event.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/engine2/test_flows.h"
#include "pkg/flow/flow.h"
#include "pkg/server/test_server.h"

namespace quelta::server::testing {

// A third flow id beside kFlowA and kFlowB (the tests make that flow unreadable).
inline constexpr const char* kFlowC = "9e8d7c6b-5a49-4382-b1a0-f9e8d7c6b5a4";

// A trigger test: a server fixture that saves one-node task flows.
class TriggerTest : public ServerTest {
 protected:
  // Saves flow `id` whose one node takes the flow's input and carries out `actions`.
  void SaveFlow(const std::string& id, const std::string& name, Json actions) {
    flow::TNode node = engine2::testing::TaskNode("n1", "l1", 1, std::move(actions));
    node.InputFlow = true;
    flow::TFlow def = engine2::testing::TaskFlow(id, {engine2::testing::Level("l1", 1)}, {std::move(node)});
    def.Name = name;
    db::SchemaFlow f;
    f.Id = *db::Uuid::Parse(id);
    f.Name = name;
    f.Definition = db::RawJson{flow::ToJson(def)};
    auto ok = db::Create(*pool, f);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // The key-value item `key` that a flow stored with its kv_set action; nullopt when
  // none was stored.
  std::optional<Json> Stored(const std::string& key) {
    auto got = testing::Parts(*server).Store.StoreGet("global", key, false, false);
    return got ? *got : std::nullopt;
  }

  // How many stored events of `type` carry `originTrigger`.
  int Events(const std::string& type, const std::string& originTrigger) {
    return std::stoi(Scalar("SELECT count(*) FROM event WHERE event_type = $1 AND origin_trigger_id = $2",
                            {type, originTrigger}));
  }
};

}  // namespace quelta::server::testing
