// The controller's HTTP client: registration, the status report and the metrics upload.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cloud/cloud_client.h"
#include "base/http/client.h"

namespace pelmor::cloud {

// Largest reply kept: a registration, a report with its directives.
inline constexpr int64_t kRegisterReplyCap = 64 << 10;
inline constexpr int64_t kReportReplyCap = 8 << 20;

class HTTP final : public CloudClient {
 public:
  HTTP(std::string_view base, std::string token, http::ClientOptions options);

  base::Result<api::Assignment> Register(const base::Context& ctx,
                                         const api::NodeInfo& info) override;
  base::Result<std::vector<api::Directive>> Report(const base::Context& ctx,
                                                   const api::ReportRequest& request) override;
  base::Status ReportMetrics(const base::Context& ctx, const std::string& node,
                             const std::vector<api::MetricAggregate>& aggregates) override;

 private:
  // POSTs `json` with the token; the 200 reply's body (up to `cap`; negative: unread), or an
  // error "<refused> <url>: <status>" that reads nothing of a refused reply.
  base::Result<std::string> post(const base::Context& ctx, const std::string& url, std::string json,
                                 int64_t cap, std::string_view refused);

  const std::string report_url_;
  const std::string register_url_;
  const std::string metrics_url_;
  const std::string token_;  // a secret: never in a log or an error
  http::Client hc_;
};

// The controller at `base`, which must be https (or plain http on loopback): otherwise the error
// "<base> is not https" and no client. `ca_file` replaces the system's trust anchors when set.
base::Result<std::unique_ptr<HTTP>> NewHTTP(std::string_view base, std::string token,
                                            std::string_view ca_file = {});

// `base` without its trailing slashes.
std::string_view trimBase(std::string_view base);

}  // namespace pelmor::cloud
