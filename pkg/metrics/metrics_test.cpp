/*
 * Checks the metrics registry from registration through to the exposed text, then the escaping of
 * the writer alone, then counting under contention. The expected texts are compared whole, so they
 * also fix the order of families, series and histogram lines.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quelta::metrics {
namespace {

TEST(Registry, ExposesEveryKindInTheTextFormat) {
  Registry r;
  auto& requests = r.AddCounter("requests_total", "Answered requests", {"group", "status"});
  requests.With({"webhook", "200"}).Add(3);
  requests.With({"webhook", "404"}).Add();
  // The label values match the first call, so this finds that series again: 3 + 1 = 4. Series keep
  // the order in which they were made, so "200" stays ahead of "404".
  requests.With({"webhook", "200"}).Add();
  r.AddGauge("waiting", "Runs waiting").Get().Add(2);
  auto& took = r.AddHistogram("took_seconds", "Time taken", {"group"}, std::vector<double>{0.1, 1});
  took.With({"api"}).Observe(0.05);
  took.With({"api"}).Observe(0.1);  // a bound counts into its own bucket
  // Above both bounds, so it lands in "+Inf" alone. The exposed buckets are cumulative, unlike
  // BucketCount(): 2, 2 + 0, 2 + 0 + 1.
  took.With({"api"}).Observe(7.5);
  EXPECT_EQ(r.Expose(),
            "# HELP requests_total Answered requests\n"
            "# TYPE requests_total counter\n"
            "requests_total{group=\"webhook\",status=\"200\"} 4\n"
            "requests_total{group=\"webhook\",status=\"404\"} 1\n"
            "# HELP waiting Runs waiting\n"
            "# TYPE waiting gauge\n"
            "waiting 2\n"
            "# HELP took_seconds Time taken\n"
            "# TYPE took_seconds histogram\n"
            "took_seconds_bucket{group=\"api\",le=\"0.1\"} 2\n"
            "took_seconds_bucket{group=\"api\",le=\"1\"} 2\n"
            "took_seconds_bucket{group=\"api\",le=\"+Inf\"} 3\n"
            "took_seconds_sum{group=\"api\"} 7.65\n"
            "took_seconds_count{group=\"api\"} 3\n");
}

TEST(ExpositionWriter, EscapesLabelValuesAndHelp) {
  ExpositionWriter out;
  // Double quotes stay bare in help text but are escaped in label values; backslash and line feed
  // are escaped in both.
  out.Family("x", "a \\ b\nc \"q\"", "gauge");
  std::vector<std::string> names = {"l"}, values = {"a\"b\\c\nd"};
  out.Sample("x", names, values, -1.5);
  EXPECT_EQ(out.Text(),
            "# HELP x a \\\\ b\\nc \"q\"\n"
            "# TYPE x gauge\n"
            "x{l=\"a\\\"b\\\\c\\nd\"} -1.5\n");
}

// Many threads adding to the same and to new series at once lose no count.
TEST(Family, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& c = r.AddCounter("c_total", "c", {"k"});
  auto& h = r.AddHistogram("h", "h", {}, kLatencyBuckets);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // references stay valid since all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        c.With({i % 2 ? "odd" : "even"}).Add();
        // A series per thread makes insertions run alongside lookups of the shared ones.
        c.With({"t" + std::to_string(t)}).Add();
        h.Get().Observe(0.003);
      }
    });
  }
  // The counters use relaxed atomics, so it is the join that makes the totals below final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(), 80000u);
  EXPECT_EQ(c.With({"t5"}).Value(), 10000u);
  EXPECT_EQ(h.Get().Count(), 80000u);
  EXPECT_EQ(h.Get().BucketCount(2), 80000u);  // 0.0025 < 0.003 <= 0.005
}

}  // namespace
}  // namespace quelta::metrics
