// The controller as the host agent holds it: the registration at start-up, the periodic status
// report answered with directives, and the upload of metric aggregates.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/api/assignment.h"
#include "shared/api/directive.h"
#include "shared/api/metrics_report.h"
#include "shared/api/report.h"

namespace pelmor::cloud {

// Called from the start-up path and the observe loop's report and upload tasks at once.
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  virtual base::Result<api::Assignment> Register(const base::Context& ctx,
                                                 const api::NodeInfo& info) = 0;
  virtual base::Result<std::vector<api::Directive>> Report(const base::Context& ctx,
                                                           const api::ReportRequest& request) = 0;
  virtual base::Status ReportMetrics(const base::Context& ctx, const std::string& node,
                                     const std::vector<api::MetricAggregate>& aggregates) = 0;
};

}  // namespace pelmor::cloud
