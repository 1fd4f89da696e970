/*
 * Keeps counters, gauges and histograms in families, one series for each set of label values, and
 * writes them out in the Prometheus text format. With finds or creates a series under the family's
 * lock and returns its metric, which the caller then updates outside that lock. Registry::Expose
 * goes the other way: it holds the registry's lock, visits the families in the order they were
 * added, and each one writes its series through an ExpositionWriter under its own reader lock. A
 * scrape can therefore run beside updates and may see an observation half recorded.
 */
#include "pkg/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quelta::metrics {
namespace {

// `quote` is true for label values, where a bare quotation mark would end the value: a"b becomes
// a\"b. Help text is not quoted, so the mark stays as it is.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
}

// Numbers as the format reads them: whole values without a fraction, others in
// their shortest exact form, infinities as "+Inf"/"-Inf".
void AppendNumber(std::string& out, double value) {
  // NaN and the infinities are handled first because to_chars would write "nan" and "inf", and an
  // infinity or NaN must not reach the integer cast.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Below 2^53 in size a whole double converts to int64 exactly, so 5.0 is written as "5"; 0.25
  // and larger values take the shortest form that reads back the same. That form needs at most 24
  // characters, so the buffer suffices.
  char buf[32];
  std::to_chars_result r =
      (std::abs(value) < 9.007199254740992e15 && value == std::floor(value))
          ? std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value))
          : std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  // There is one bucket more than there are bounds, for values above the last bound, hence `<=`.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // lower_bound gives the first bound not less than the value, so a bound belongs to its own
  // bucket. With bounds 1 and 5, the value 5 goes to bucket 1 and 6 to the extra bucket 2. The
  // bounds must be in ascending order.
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void ExpositionWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name, std::span<const std::string> names,
                              std::span<const std::string> values, double value) {
  out_ += name;
  if (!names.empty()) {
    out_ += '{';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += names[i];
      out_ += "=\"";
      // Names and values are paired by position; a label without a value is written as empty.
      AppendEscaped(out_, i < values.size() ? std::string_view(values[i]) : std::string_view(), true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  AppendNumber(out_, value);
  out_ += '\n';
}

template <class Metric>
std::uint64_t Family<Metric>::Hash(std::initializer_list<std::string_view> values) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a, with a separator after each value
  for (std::string_view v : values) {
    // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
    // change the hash.
    for (char c : v) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // The separator makes the places of the breaks count: {"ab", "c"} and {"a", "bc"} would
    // otherwise feed in the same bytes.
    h = (h ^ 0xffu) * 1099511628211ull;
  }
  return h;
}

template <class Metric>
bool Family<Metric>::Same(const Series& s, std::initializer_list<std::string_view> values) {
  return std::equal(s.values.begin(), s.values.end(), values.begin(), values.end());
}

template <class Metric>
typename Family<Metric>::Series* Family<Metric>::Find(std::uint64_t hash,
                                                      std::initializer_list<std::string_view> values) const {
  // Different label values can share a hash, so each candidate is compared in full. The caller
  // must hold lock_, for reading at least.
  auto [first, last] = by_hash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (Same(*it->second, values)) return it->second;
  }
  return nullptr;
}

// The returned reference stays valid as more series are added, because each series has its own
// allocation and a growing series_ moves only the pointers.
template <class Metric>
Metric& Family<Metric>::With(std::initializer_list<std::string_view> values) {
  const std::uint64_t hash = Hash(values);
  {
    utils::ReaderLock lock(lock_);
    if (Series* s = Find(hash, values)) return s->metric;
  }
  utils::WriterLock lock(lock_);
  // Another thread may have added the series between the release of the reader lock and this
  // point. Without a second look the same labels would get two series.
  if (Series* s = Find(hash, values)) return s->metric;
  std::unique_ptr<Series> made;
  if constexpr (std::is_same_v<Metric, Histogram>) {
    made.reset(new Series{{values.begin(), values.end()}, Histogram(bounds_)});
  } else {
    made.reset(new Series{{values.begin(), values.end()}, {}});
  }
  // The raw pointer is taken before the move empties `made`; by_hash_ only points at what series_
  // owns.
  Series* s = made.get();
  series_.push_back(std::move(made));
  by_hash_.emplace(hash, s);
  return s->metric;
}

template <class Metric>
void Family<Metric>::Write(ExpositionWriter& out) const {
  utils::ReaderLock lock(lock_);
  if constexpr (std::is_same_v<Metric, Histogram>) {
    out.Family(name_, help_, "histogram");
    std::vector<std::string> names = labels_;
    names.push_back("le");
    const std::string bucket = name_ + "_bucket", sum = name_ + "_sum", count = name_ + "_count";
    for (const auto& s : series_) {
      std::vector<std::string> values = s->values;
      // This empty slot pairs with the "le" name added above and is refilled for each bucket line.
      values.emplace_back();
      // Read the count first: the buckets, read after, hold at least as many, and
      // the last bucket is written as the count so that "+Inf" and _count agree.
      const std::uint64_t total = s->metric.Count();
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < bounds_.size(); ++i) {
        // Buckets are stored apart and summed here: counts 2, 3 and 1 are written as 2, 5 and 6.
        // The minimum caps observations that arrive after the total was read, so no bucket exceeds
        // "+Inf".
        cumulative = std::min(total, cumulative + s->metric.BucketCount(i));
        values.back().clear();
        AppendNumber(values.back(), bounds_[i]);
        out.Sample(bucket, names, values, static_cast<double>(cumulative));
      }
      values.back() = "+Inf";
      out.Sample(bucket, names, values, static_cast<double>(total));
      out.Sample(sum, labels_, s->values, s->metric.Sum());
      out.Sample(count, labels_, s->values, static_cast<double>(total));
    }
  } else {
    out.Family(name_, help_, std::is_same_v<Metric, Counter> ? "counter" : "gauge");
    for (const auto& s : series_) out.Sample(name_, labels_, s->values, static_cast<double>(s->metric.Value()));
  }
}

// The member templates are defined in this source file, so other sources link against these
// instantiations; a new metric type needs its own line here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <class Metric>
Family<Metric>& Registry::Add(std::unique_ptr<Family<Metric>> family) {
  utils::MutexLock lock(lock_);
  // The reference is taken before the pointer is moved, and stays valid because families_ holds
  // pointers to the families.
  Family<Metric>& added = *family;
  families_.push_back(std::move(family));
  return added;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  return Add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labels)));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  return Add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labels)));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::span<const double> bounds) {
  return Add(std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(labels),
                                                 std::vector<double>(bounds.begin(), bounds.end())));
}

void Registry::Write(ExpositionWriter& out) const {
  // The registry's lock is taken first and each family's lock inside it; With takes only the
  // family's. Adding a family waits until the writing is done.
  utils::MutexLock lock(lock_);
  for (const auto& family : families_) family->Write(out);
}

std::string Registry::Expose() const {
  ExpositionWriter out;
  Write(out);
  return out.Take();
}

}  // namespace quelta::metrics
