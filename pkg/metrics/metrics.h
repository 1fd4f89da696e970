#pragma once
// Counters, gauges and histograms, with labels, and their exposition in the
// Prometheus text format (version 0.0.4):
//
//   metrics::Registry registry;
//   auto& requests = registry.AddCounter("quelta_http_requests_total", "Answered requests", {"group", "status"});
//   requests.With({"webhook", "200"}).Add();
//   auto& took = registry.AddHistogram("quelta_http_request_duration_seconds", "Time to answer", {"group"},
//                                      metrics::kLatencyBuckets);
//   took.With({"webhook"}).Observe(0.002);
//   std::string text = registry.Expose();  // what GET /metrics answers
//
// Values whose owner already counts them (a pool, a cache) are not copied into
// the registry: the scrape writes them itself through an ExpositionWriter.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/mutex.h"

namespace quelta::metrics {

// Upper bounds in seconds for request and run durations: 1 ms to 20 s.
inline constexpr double kLatencyBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   20};

// A count that only grows. Thread-safe and lock-free.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down (things waiting, things open). Thread-safe and lock-free.
class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observed values counted into fixed buckets (each counts the values up to its
// bound), with their number and sum. Thread-safe and lock-free.
class Histogram {
 public:
  // `bounds` ascending; the bucket "+Inf" is added.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double value);

  std::span<const double> Bounds() const { return bounds_; }
  // The count of values in bucket `i` alone (not cumulative); i == Bounds().size() is "+Inf".
  std::uint64_t BucketCount(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Writes the text exposition format: a family's "# HELP" and "# TYPE" lines,
// then its samples. Label values and help texts are escaped as the format
// wants (backslash, double quote, line feed). Not thread-safe; one per scrape.
class ExpositionWriter {
 public:
  // `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view help, std::string_view type);
  // One sample line: `name{label="value",...} value`. `names` and `values` pair up.
  void Sample(std::string_view name, std::span<const std::string> names, std::span<const std::string> values,
              double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, {}, value); }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The metrics of one name with their labels. With() finds the series of some
// label values or makes it; a series lives as long as its family, so callers
// may keep the reference. Thread-safe: With() takes a shared lock to find a
// series, an exclusive one only the first time a series is made.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  virtual void Write(ExpositionWriter& out) const = 0;
};

template <class Metric>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names,
         std::vector<double> bounds = {})
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(label_names)), bounds_(std::move(bounds)) {}

  // The series of these label values, one per label name, in order.
  Metric& With(std::initializer_list<std::string_view> values);
  // The family without labels: its one series.
  Metric& Get() { return With({}); }
  void Write(ExpositionWriter& out) const override;

 private:
  struct Series {
    std::vector<std::string> values;
    Metric metric;
  };
  static std::uint64_t Hash(std::initializer_list<std::string_view> values);
  static bool Same(const Series& s, std::initializer_list<std::string_view> values);
  Series* Find(std::uint64_t hash, std::initializer_list<std::string_view> values) const REQUIRES_SHARED(lock_);

  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;  // histograms only
  mutable utils::SharedMutex lock_;
  std::vector<std::unique_ptr<Series>> series_ GUARDED_BY(lock_);              // in the order made
  std::unordered_multimap<std::uint64_t, Series*> by_hash_ GUARDED_BY(lock_);  // of the label values
};

// The families of a process, in the order they were added. Add functions are
// for start-up; With() and Expose() may run on any thread at any time. A
// family's name must be unique in its registry.
class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::span<const double> bounds);
  // Writes every family, in the order added.
  void Write(ExpositionWriter& out) const;
  std::string Expose() const;

 private:
  template <class Metric>
  Family<Metric>& Add(std::unique_ptr<Family<Metric>> family);

  mutable utils::Mutex lock_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(lock_);
};

}  // namespace quelta::metrics
