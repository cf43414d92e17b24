/*
 * Speaks to the controller over HTTP with JSON bodies. The three calls share `post`, which adds
 * the token, bounds the time and turns any status but 200 into an error; each call encodes its own
 * request and decodes the reply if it needs one. `NewHTTP` checks the base address before a client
 * exists, and the three URLs are fixed from then on.
 */
#include "agent/cloud/controller.h"

#include <chrono>
#include <utility>

#include "agent/cloud/exchange.h"
#include "agent/cloud/trusted_base.h"
#include "base/json.h"

namespace pelmor::cloud {
namespace {

// Applies to each exchange on top of whatever deadline the caller's context already has.
constexpr base::Duration kExchangeTimeout = std::chrono::seconds(5);

struct ReportResponse {
  std::vector<api::Directive> directives;
};
PELMOR_JSON_FIELDS(ReportResponse, (directives, "directives"));

}  // namespace

// Without this, a base ending in a slash would give "//v1/report". The result points into the
// caller's characters, so the constructor copies it before adding a path; a base of slashes alone
// becomes empty.
std::string_view trimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Takes `base` as it comes; the https check is made in `NewHTTP`, before this runs.
HTTP::HTTP(std::string_view base, std::string token, http::ClientOptions options)
    : report_url_(std::string(trimBase(base)) + "/v1/report"),
      register_url_(std::string(trimBase(base)) + "/v1/register"),
      metrics_url_(std::string(trimBase(base)) + "/v1/metrics"),
      token_(std::move(token)),
      hc_(std::move(options)) {}

base::Result<std::unique_ptr<HTTP>> NewHTTP(std::string_view base, std::string token,
                                            std::string_view ca_file) {
  base::Result<http::ClientOptions> options = trustedBase(base, ca_file);
  if (!options) return base::Fail(options.error());
  return std::make_unique<HTTP>(base, std::move(token), std::move(*options));
}

base::Result<std::string> HTTP::post(const base::Context& ctx, const std::string& url,
                                     std::string json, int64_t cap, std::string_view refused) {
  http::ClientRequest request = jsonPost(url, std::move(json));
  // With an empty token the header is left out altogether, not sent with an empty value.
  if (!token_.empty()) request.header.Set("Authorization", "Bearer " + token_);
  auto [bounded, cancel] = base::WithTimeout(ctx, kExchangeTimeout);
  base::Result<http::ClientResponse> response = exchange(bounded, hc_, std::move(request), cap, 0);
  cancel();
  if (!response) return base::Fail(response.error());
  // Other success codes, such as 204, count as refusals too. The error carries the URL and status
  // but not the token.
  if (response->status_code != 200) {
    return base::Fail(base::Errorf("{} {}: {}", refused, url, response->status));
  }
  return std::move(response->body);
}

base::Result<api::Assignment> HTTP::Register(const base::Context& ctx, const api::NodeInfo& info) {
  base::Result<std::string> json = base::EncodeJson(info);
  if (!json) return base::Fail(json.error());
  base::Result<std::string> body =
      post(ctx, register_url_, std::move(*json), kRegisterReplyCap, "cloud");
  if (!body) return base::Fail(body.error());
  return base::DecodeFirstJson<api::Assignment>(*body);
}

base::Result<std::vector<api::Directive>> HTTP::Report(const base::Context& ctx,
                                                       const api::ReportRequest& request) {
  base::Result<std::string> json = base::EncodeJson(request);
  if (!json) return base::Fail(json.error());
  base::Result<std::string> body =
      post(ctx, report_url_, std::move(*json), kReportReplyCap, "controller");
  if (!body) return base::Fail(body.error());
  base::Result<ReportResponse> reply = base::DecodeFirstJson<ReportResponse>(*body);
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->directives);
}

base::Status HTTP::ReportMetrics(const base::Context& ctx, const std::string& node,
                                 const std::vector<api::MetricAggregate>& aggregates) {
  // Nothing to upload is a success without a request, so a quiet period costs no exchange and
  // shows nothing about whether the controller can be reached.
  if (aggregates.empty()) return {};
  base::Result<std::string> json = base::EncodeJson(api::MetricsReport{node, aggregates});
  if (!json) return base::Fail(json.error());
  // The cap of -1 leaves the reply's body unread: the status alone says whether the upload was
  // taken.
  base::Result<std::string> body = post(ctx, metrics_url_, std::move(*json), -1, "controller");
  if (!body) return base::Fail(body.error());
  return {};
}

}  // namespace pelmor::cloud
