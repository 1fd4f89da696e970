/*
 * Runs the server's retention clean-up on a real database and checks which rows are left. Small
 * helpers insert rows whose times are set relative to the database's now(), and Left returns the
 * remaining names as one sorted string. Each round sets the retention options, makes a server and
 * runs the clean-up once. Rows stay in place between the rounds of a test, so the order of the
 * rounds matters: each expectation builds on the deletions before it.
 */
#include <gtest/gtest.h>

#include "pkg/server/test_server.h"

namespace quelta::server {
namespace {

using testing::kFlowA;

class RetentionTest : public testing::ServerTest {
 protected:
  // An empty cleanup is stored as NULL, which leaves the event to the general age setting.
  // Otherwise it counts from now, so "-1 second" is already due.
  void Event(const std::string& type, const std::string& age, const std::string& cleanup) {
    ASSERT_TRUE(pool->Exec("INSERT INTO event (kind, event_type, persistent, \"timestamp\", cleanup_at) VALUES "
                           "('sys', $1, true, now() - $2::interval, now() + $3::interval)",
                           {type, age, cleanup.empty() ? std::nullopt : std::optional<std::string>(cleanup)}));
  }
  // Without expiresIn the sum now() + NULL is NULL, which marks an item that does not expire.
  void Item(const std::string& key, const std::optional<std::string>& expiresIn) {
    ASSERT_TRUE(pool->Exec("INSERT INTO store (prefix, key, val, expires_at) VALUES ('p', $1, '1', now() + $2::interval)",
                           {key, expiresIn}));
  }
  void Schedule(const std::string& name, bool active, bool once, const std::string& ranAgo) {
    ASSERT_TRUE(pool->Exec("INSERT INTO trigger_schedule (name, flow_id, active, once, cron, ts_last_run) VALUES "
                           "($1, $2, $3, $4, $5, now() - $6::interval)",
                           {name, std::string(kFlowA), active ? "true" : "false", once ? "true" : "false",
                            once ? std::nullopt : std::optional<std::string>("@every 1h"), ranAgo}));
  }
  // A once-off trigger that never ran, whose window closed `closedAgo` ago.
  void Window(const std::string& name, bool active, const std::string& closedAgo) {
    // A negative closedAgo puts the end of the window ahead: "-1 hour" closes it one hour from
    // now.
    ASSERT_TRUE(pool->Exec("INSERT INTO trigger_schedule (name, flow_id, active, once, run_before_ts) VALUES "
                           "($1, $2, $3, true, now() - $4::interval)",
                           {name, std::string(kFlowA), active ? "true" : "false", closedAgo}));
  }
  // The inner query has to name its column n, as both the list and its order use that name.
  std::string Left(const char* sql) { return Scalar(std::string("SELECT string_agg(n, ',' ORDER BY n) FROM (") + sql + ") x"); }
};

TEST_F(RetentionTest, DeletesWhatTheSettingsAndOwnExpiryTimesAllow) {
  InsertFlow(kFlowA, "target");
  Event("old", "2 hours", "");
  Event("recent", "10 minutes", "");
  // Past the one-hour setting used later, but its own clean-up time is still an hour away and
  // takes precedence, so it outlives every round.
  Event("old-kept-until-later", "2 hours", "1 hour");
  Event("due", "1 minute", "-1 second");
  Item("expired", "-1 minute");
  Item("later", "1 hour");
  Item("never", std::nullopt);
  Schedule("once-done", false, true, "2 hours");
  Schedule("once-done-recently", false, true, "10 minutes");
  // This row and the next are old enough to go but must stay: one is still active, the other is
  // recurring.
  Schedule("once-active", true, true, "2 hours");
  Schedule("cron-off", false, false, "2 hours");
  Window("window-closed", false, "2 hours");
  Window("window-closed-recently", false, "10 minutes");
  Window("window-closed-active", true, "2 hours");
  Window("window-open", false, "-1 hour");

  const char* events = "SELECT event_type AS n FROM event";
  const char* items = "SELECT key AS n FROM store";
  const char* schedules = "SELECT name AS n FROM trigger_schedule";

  // Without retention settings only the items' and events' own times count.
  opts.RetentionPeriodEvents = "";
  opts.RetentionPeriodSchedules = "";
  Make().TaskDbRetentionCleanupLocking();
  // Only "due" has gone: its own clean-up time had passed, although it was just a minute old.
  EXPECT_EQ(Left(events), "old,old-kept-until-later,recent");
  EXPECT_EQ(Left(items), "later,never");
  EXPECT_EQ(Left(schedules),
            "cron-off,once-active,once-done,once-done-recently,window-closed,window-closed-active,"
            "window-closed-recently,window-open");

  opts.RetentionPeriodEvents = "1h";
  opts.RetentionPeriodSchedules = "1h";
  server.reset();
  Make().TaskDbRetentionCleanupLocking();
  // The cut-off is now one hour back: "old" at 2 hours goes, "recent" at 10 minutes stays.
  EXPECT_EQ(Left(events), "old-kept-until-later,recent");
  // A once-off trigger goes when it ran, or its window closed, before the cut-off.
  EXPECT_EQ(Left(schedules),
            "cron-off,once-active,once-done-recently,window-closed-active,window-closed-recently,window-open");

  // A setting that does not parse skips its deletion only.
  opts.RetentionPeriodEvents = "soon";
  server.reset();
  Make().TaskDbRetentionCleanupLocking();
  EXPECT_EQ(Left(events), "old-kept-until-later,recent");
}

TEST_F(RetentionTest, RunHistoryKeepsByAgeAndCountPerFlowAndDropsRunsOfDeletedFlows) {
  InsertFlow(kFlowA, "a");
  InsertFlow(testing::kFlowB, "b");
  auto run = [&](const char* flow, const std::string& key, const std::string& age) {
    ASSERT_TRUE(pool->Exec("INSERT INTO run_history (flow_id, source, webhook_key, started_at, status) VALUES "
                           "($1, 'webhook', $2, now() - $3::interval, 'ok')",
                           {std::string(flow), key, age}));
  };
  // a1 is the newest at 1 minute and a4 the oldest at 4, so a limit of two keeps a1 and a2.
  for (int n = 1; n <= 4; ++n) run(kFlowA, "a" + std::to_string(n), std::to_string(n) + " minutes");
  run(kFlowA, "a-old", "3 hours");
  run(testing::kFlowB, "b1", "1 minute");
  run("0d7c6f52-27a4-4d7e-8f35-4a4c2f1e9b10", "gone", "1 minute");  // its flow was deleted
  const char* runs = "SELECT webhook_key AS n FROM run_history";

  // A server that has begun to shut down leaves the run history to the next
  // clean-up: a large backlog must not hold its shutdown.
  opts.RetentionPeriodRuns = "1h";
  opts.RetentionRunsPerFlow = 2;
  Server& stopping = Make();
  // Both limits are set, so the flag alone holds the deletions back: the batch loop tests it
  // before its first statement.
  stopping.IsShuttingDown = true;
  stopping.TaskDbRetentionCleanupLocking();
  stopping.IsShuttingDown = false;
  EXPECT_EQ(Left(runs), "a-old,a1,a2,a3,a4,b1,gone");

  opts.RetentionPeriodRuns = "";
  opts.RetentionRunsPerFlow = 0;
  server.reset();
  Make().TaskDbRetentionCleanupLocking();
  // Runs of a deleted flow go even with both limits off, as that step depends on no setting.
  EXPECT_EQ(Left(runs), "a-old,a1,a2,a3,a4,b1");

  opts.RetentionPeriodRuns = "1h";
  opts.RetentionRunsPerFlow = 2;
  server.reset();
  Make().TaskDbRetentionCleanupLocking();
  // Age removes a-old at 3 hours, then the count of two removes a3 and a4. The count applies to
  // each flow by itself, so b1 stays.
  EXPECT_EQ(Left(runs), "a1,a2,b1");
}

}  // namespace
}  // namespace quelta::server
