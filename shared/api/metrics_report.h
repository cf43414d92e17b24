// The resource figures a node uploads: one aggregate per metric and window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::api {

// One window of one metric.
struct MetricAggregate {
  std::string metric;
  base::Time period_start = base::kZeroTime;  // the window's start
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t samples = 0;
};
PELMOR_JSON_FIELDS(MetricAggregate, (metric, "metric"), (period_start, "period_start"),
                   (min, "min"), (max, "max"), (avg, "avg"), (samples, "samples"));

// The upload body.
struct MetricsReport {
  std::string node;
  std::vector<MetricAggregate> aggregates;
};
PELMOR_JSON_FIELDS(MetricsReport, (node, "node"), (aggregates, "aggregates"));

}  // namespace pelmor::api
