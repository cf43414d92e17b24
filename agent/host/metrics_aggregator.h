// Per-window aggregates of two resource figures, kept until an upload to the controller has
// carried them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "shared/api/metrics_report.h"
#include "shared/telemetry/node_resources.h"

namespace pelmor::host {

// Used by the observe loop's task only; uploads work on a snapshot.
class MetricsAggregator {
 public:
  static constexpr std::size_t kMaxBuckets = 48;

  // `window` not above zero means one hour.
  explicit MetricsAggregator(base::Duration window, base::Logf logf = {},
                             std::size_t max_buckets = kMaxBuckets);

  // Folds the reading's volume use and load into the window of `now`; a reading with neither
  // above zero adds nothing, not even an empty window.
  void add(base::Time now, const telemetry::NodeResources* reading);
  // Windows in time order, metrics by name within each.
  std::vector<api::MetricAggregate> snapshot() const;
  // Forgets the windows that began before the window of `now`.
  void prune(base::Time now);
  // Drops the oldest windows beyond the bound, saying so for each.
  void enforceBound();

  std::size_t buckets() const { return buckets_.size(); }

 private:
  struct Bucket {
    double min = 0, max = 0, sum = 0;
    std::int64_t n = 0;
  };

  const base::Duration window_;
  const std::size_t max_buckets_;
  const base::Logf logf_;
  std::map<base::Time, std::map<std::string, Bucket>> buckets_;
};

namespace internal {
// `t` cut down to a whole multiple of `window` counted from the start of year 1 in UTC (so an
// hour's window starts on the hour, a day's at midnight UTC).
base::Time truncateTime(base::Time t, base::Duration window);
}  // namespace internal

}  // namespace pelmor::host
