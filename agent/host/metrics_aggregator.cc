/*
 * Folds resource readings into time windows and hands them out as minimum, maximum, average and
 * sample count. A reading is placed by cutting its time down to the window's start, which is also
 * the key of the ordered map; that order lets pruning and the bound drop the oldest windows from
 * the front.
 */
#include "agent/host/metrics_aggregator.h"

#include <cstdint>
#include <utility>

#include "base/rfc3339.h"

namespace pelmor::host {

namespace internal {
namespace {

// (a * b) mod m without overflow, for m below 2^63.
std::uint64_t mulMod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  std::uint64_t out = 0;
  a %= m;
  // Doubles `a` for each bit of `b` and adds it where the bit is set. For 3 * 5 mod 7, `out`
  // becomes 3, then (3 + 5) % 7 = 1.
  for (; b != 0; b >>= 1) {
    if (b & 1) out = (out + a) % m;
    a = (a + a) % m;
  }
  return out;
}

}  // namespace

base::Time truncateTime(base::Time t, base::Duration window) {
  if (window <= base::Duration::zero()) return t;
  const auto w = static_cast<std::uint64_t>(window.count());
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch; in nanoseconds they overflow 64 bits.
  const std::uint64_t epoch_rem = mulMod(62135596800, 1'000'000'000, w);
  const std::int64_t since_epoch = t.time_since_epoch().count();
  std::int64_t t_rem = since_epoch % window.count();
  // The remainder of a time before 1970 is negative in C++; this moves it into 0 to window - 1.
  if (t_rem < 0) t_rem += window.count();
  // Adds the two remainders instead of the full times. With 7 h windows, 2026-12-26T10:59:59Z
  // gives 2 h + 2:59:59 = 4:59:59, so the window starts at 06:00.
  const std::uint64_t rem = (epoch_rem + static_cast<std::uint64_t>(t_rem)) % w;
  return t - base::Duration(static_cast<base::Duration::rep>(rem));
}

}  // namespace internal

// A window of zero would make truncateTime return the time unchanged and give each instant its own
// bucket, hence the fallback.
MetricsAggregator::MetricsAggregator(base::Duration window, base::Logf logf,
                                     std::size_t max_buckets)
    : window_(window > base::Duration::zero() ? window : std::chrono::hours(1)),
      max_buckets_(max_buckets),
      logf_(std::move(logf)) {}

void MetricsAggregator::add(base::Time now, const telemetry::NodeResources* reading) {
  if (reading == nullptr) return;
  std::vector<std::pair<std::string, double>> figures;
  if (reading->volume_used_kb > 0) {
    figures.emplace_back("volume_used_kb", static_cast<double>(reading->volume_used_kb));
  }
  if (reading->load1 > 0) figures.emplace_back("load1", reading->load1);
  // Leaves before the map is touched, so a stored bucket has at least one metric.
  if (figures.empty()) return;
  const base::Time start = internal::truncateTime(now, window_);
  if (!buckets_.contains(start)) {
    buckets_[start];
    enforceBound();
  }
  auto it = buckets_.find(start);
  if (it == buckets_.end())
    return;  // the bound took the new window itself (a reading from the past)
  for (const auto& [name, value] : figures) {
    Bucket& b = it->second[name];
    // The fields start at 0, so the first sample must replace them or the minimum would stay 0.
    if (b.n == 0 || value < b.min) b.min = value;
    if (b.n == 0 || value > b.max) b.max = value;
    b.sum += value;
    ++b.n;
  }
}

std::vector<api::MetricAggregate> MetricsAggregator::snapshot() const {
  std::vector<api::MetricAggregate> out;
  for (const auto& [start, metrics] : buckets_) {
    for (const auto& [name, b] : metrics) {
      // `n` is at least 1 here, since add() creates an entry only to count a sample in it.
      out.push_back({name, start, b.min, b.max, b.sum / static_cast<double>(b.n), b.n});
    }
  }
  return out;
}

void MetricsAggregator::prune(base::Time now) {
  const base::Time current = internal::truncateTime(now, window_);
  buckets_.erase(buckets_.begin(), buckets_.lower_bound(current));
}

void MetricsAggregator::enforceBound() {
  while (buckets_.size() > max_buckets_) {
    // Copied, because the erase destroys the key that the log line still needs.
    const base::Time oldest = buckets_.begin()->first;
    buckets_.erase(buckets_.begin());
    logf_("metrics: dropped oldest aggregate bucket {} (cloud unreachable past {} buckets)",
          base::FormatRFC3339(oldest), max_buckets_);
  }
}

}  // namespace pelmor::host
