// The queue of owed trigger runs in table `event`, as several servers share it:
// claims skip rows another server holds or is claiming, expired claims are taken
// over, releases and renewals touch only the owner's rows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/db/schema_event.h"
#include "pkg/db/test_fixture.h"

namespace quelta::db {
namespace {

using namespace std::chrono_literals;

class EventClaimsTest : public testing::DbTest {
 protected:
  // Inserts `n` events of `type` whose runs are due, claimed by `owner` (none when
  // empty) `age` ago, each later than the ones before; gives their ids.
  std::vector<std::string> Owed(const std::string& type, int n, const std::string& owner = "",
                                const std::string& age = "0 seconds") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto rows = pool->Query(
          "INSERT INTO event (kind, event_type, persistent, runs_due, claimed_by, claimed_at, \"timestamp\") "
          "VALUES ('usr', $1, true, true, NULLIF($2, ''), CASE WHEN $2 = '' THEN NULL ELSE now() - $3::interval END, "
          "now() + $4::interval) RETURNING id::text",
          {type, owner, age, std::to_string(seq_++) + " seconds"});
      EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
      if (rows) ids.push_back(*rows->values[0][0]);
    }
    return ids;
  }

  int seq_ = 0;  // the rows' timestamps are one second apart, in insertion order

  static std::vector<std::string> Ids(const Result<std::vector<SchemaEvent>>& rows) {
    std::vector<std::string> out;
    if (rows)
      for (const SchemaEvent& e : *rows) out.push_back(e.Id.ToString());
    return out;
  }
};

// Claims take the oldest unclaimed or expired rows of the type asked for, up to the
// limit, and leave live claims and other types alone.
TEST_F(EventClaimsTest, ClaimsTakeTheOldestFreeRowsOfOneType) {
  if (IsSkipped()) GTEST_SKIP();
  const auto free = Owed("a", 3);
  const auto expired = Owed("a", 1, "gone", "1 hour");
  Owed("a", 2, "alive", "1 second");
  Owed("b", 2);
  ASSERT_TRUE(pool->Exec("INSERT INTO event (kind, event_type, persistent) VALUES ('usr', 'a', true)"));

  auto first = ClaimDueEvents(*pool, "me", "a", 2, 30s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(Ids(first), (std::vector<std::string>{free[0], free[1]}));
  auto rest = ClaimDueEvents(*pool, "me", "a", 10, 30s);
  EXPECT_EQ(Ids(rest), (std::vector<std::string>{free[2], expired[0]}));
  EXPECT_TRUE(Ids(ClaimDueEvents(*pool, "other", "a", 10, 30s)).empty()) << "every row of type a is held";
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE claimed_by = 'me'"), "4");
}

// Two servers claiming at the same moment get disjoint rows, and together all.
TEST_F(EventClaimsTest, ConcurrentClaimsNeverShareARow) {
  if (IsSkipped()) GTEST_SKIP();
  const auto ids = Owed("c", 200);
  std::vector<std::string> got[2];
  std::vector<std::thread> claimers;
  for (int k = 0; k < 2; ++k) {
    claimers.emplace_back([&, k] {
      for (;;) {
        auto rows = ClaimDueEvents(*pool, "server-" + std::to_string(k), "c", 7, 30s);
        if (!rows || rows->empty()) return;
        for (const std::string& id : Ids(rows)) got[k].push_back(id);
      }
    });
  }
  for (auto& c : claimers) c.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  for (const std::string& id : got[1]) EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  EXPECT_EQ(all.size(), ids.size());
}

// Releases, renewals and the end of the runs: only the owner's claims change.
TEST_F(EventClaimsTest, ReleaseRenewAndFinish) {
  if (IsSkipped()) GTEST_SKIP();
  const auto mine = Owed("d", 3, "me", "20 seconds");
  const auto theirs = Owed("d", 1, "them", "20 seconds");
  EXPECT_EQ(RenewEventClaims(*pool, "me"), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM event WHERE claimed_at > now() - interval '5 seconds'"), "3");
  EXPECT_EQ(ReleaseEventClaims(*pool, "me", {mine[0], theirs[0], "not-a-uuid"}), 1);
  EXPECT_EQ(FinishEventRuns(*pool, mine[1]), 1);
  EXPECT_EQ(Scalar("SELECT handled || ' ' || runs_due || ' ' || (claimed_by IS NULL) FROM event WHERE id = $1", {mine[1]}),
            "true false true");
  EXPECT_EQ(ReleaseEventClaims(*pool, "me", {}), 1) << "only mine[2] is still held and due";
  EXPECT_EQ(Scalar("SELECT string_agg(coalesce(claimed_by, '-'), ',' ORDER BY \"timestamp\") FROM event"),
            "-,-,-,them");
}

}  // namespace
}  // namespace quelta::db
