// The controller as the observe loop reaches it: one report of this node's state, answered with
// the directives the controller wants run, and the upload of the resource aggregates.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/api/directive.h"
#include "shared/api/metrics_report.h"
#include "shared/api/report.h"

namespace pelmor::host {

// Called from the loop's report and upload tasks, one of each at a time.
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  virtual base::Result<std::vector<api::Directive>> Report(const base::Context& ctx,
                                                           const api::ReportRequest& request) = 0;
  virtual base::Status ReportMetrics(const base::Context& ctx, const std::string& node,
                                     const std::vector<api::MetricAggregate>& aggregates) = 0;
};

}  // namespace pelmor::host
