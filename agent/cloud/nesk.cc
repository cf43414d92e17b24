/*
 * Turns each name-service call into one HTTP exchange: encode the record if there is one, send it
 * under a time limit and a reply cap, map the status, decode the JSON if it is needed. A failure
 * at any step returns at once, and a status that is not accepted goes through failure(), which
 * quotes the reply. The claim calls and the address share the short limit, while the certificate
 * has its own client and a longer one. NewNesk checks both base URLs before it builds a Nesk.
 */
#include "agent/cloud/nesk.h"

#include <chrono>

#include "agent/cloud/controller.h"
#include "agent/cloud/exchange.h"
#include "agent/cloud/failure.h"
#include "agent/cloud/trusted_base.h"
#include "base/json.h"

namespace pelmor::cloud {
namespace {

constexpr base::Duration kSmallTimeout = std::chrono::seconds(10);
constexpr base::Duration kCertTimeout = std::chrono::seconds(240);

base::Result<http::ClientResponse> send(const base::Context& ctx, http::Client& client,
                                        base::Duration bound, http::ClientRequest request,
                                        int64_t cap) {
  // The limit is set on a child of ctx, so the caller's own cancel or deadline still applies. The
  // reply is complete when exchange returns, so cancelling afterwards only releases the timer.
  auto [bounded, cancel] = base::WithTimeout(ctx, bound);
  base::Result<http::ClientResponse> response =
      exchange(bounded, client, std::move(request), cap, kFailureBodyBytes);
  cancel();
  return response;
}

template <typename T>
base::Result<http::ClientRequest> post(std::string url, const T& record) {
  base::Result<std::string> json = base::EncodeJson(record);
  if (!json) return base::Fail(json.error());
  return jsonPost(std::move(url), std::move(*json));
}

template <typename T>
base::Result<T> decode(const std::string& body, std::string_view what) {
  base::Result<T> v = base::DecodeFirstJson<T>(body);
  if (!v) return base::Fail(base::Wrapf(v.error(), "{}", what));
  return v;
}

}  // namespace

// Trailing slashes come off both bases because the paths added later start with one. The
// certificate client has the same options as hc_ but is a separate object.
Nesk::Nesk(std::string_view base, std::string_view worker, const http::ClientOptions& api_options,
           const http::ClientOptions& worker_options)
    : base_(trimBase(base)),
      worker_(trimBase(worker)),
      hc_(std::make_unique<http::Client>(api_options)),
      worker_hc_(std::make_unique<http::Client>(worker_options)),
      cert_hc_(std::make_unique<http::Client>(api_options)) {}

base::Result<std::unique_ptr<Nesk>> NewNesk(std::string_view base, std::string_view worker,
                                            std::string_view ca_file) {
  base::Result<http::ClientOptions> api = trustedBase(base, ca_file);
  if (!api) return base::Fail(api.error());
  // Each base gets its own options, so one may be https while the other is http on loopback.
  base::Result<http::ClientOptions> work = trustedBase(worker, ca_file);
  if (!work) return base::Fail(work.error());
  return std::make_unique<Nesk>(base, worker, *api, *work);
}

base::Result<NeskClient::ClaimAnswer> Nesk::Claim(const base::Context& ctx,
                                                  const nesk::ClaimRequest& request) {
  auto req = post(base_ + "/nesk/claim", request);
  if (!req) return base::Fail(req.error());
  auto response = send(ctx, *hc_, kSmallTimeout, std::move(*req), kClaimReplyCap);
  if (!response) return base::Fail(response.error());
  if (response->status_code == 200) {
    auto id = decode<nesk::ClaimResponse>(response->body, "nesk claim: decode");
    if (!id) return base::Fail(id.error());
    return std::pair{id->id, std::optional<nesk::ClaimStatus>()};
  }
  // A 409 is an answer, not an error: the Result succeeds with an empty id and the refusal. If its
  // body does not decode, the call does fail.
  if (response->status_code == 409) {
    auto refusal = decode<nesk::ClaimStatus>(response->body, "nesk claim: decode refusal");
    if (!refusal) return base::Fail(refusal.error());
    return std::pair{std::string(), std::optional(*refusal)};
  }
  return base::Fail(failure("nesk claim", *response));
}

base::Result<nesk::ClaimStatus> Nesk::ClaimStatus(const base::Context& ctx, std::string_view id) {
  http::ClientRequest request;
  request.url = base_ + "/nesk/claim/" + std::string(id);
  auto response = send(ctx, *hc_, kSmallTimeout, std::move(request), kClaimReplyCap);
  if (!response) return base::Fail(response.error());
  if (response->status_code != 200) return base::Fail(failure("nesk claim status", *response));
  return decode<nesk::ClaimStatus>(response->body, "nesk claim status: decode");
}

base::Result<std::string> Nesk::Cert(const base::Context& ctx, const nesk::CertRequest& request) {
  auto req = post(base_ + "/nesk/cert", request);
  if (!req) return base::Fail(req.error());
  auto response = send(ctx, *cert_hc_, kCertTimeout, std::move(*req), kChainReplyCap);
  if (!response) return base::Fail(response.error());
  if (response->status_code != 200) return base::Fail(failure("nesk cert", *response));
  auto cert = decode<nesk::CertResponse>(response->body, "nesk cert: decode");
  if (!cert) return base::Fail(cert.error());
  return std::move(cert->cert);
}

base::Status Nesk::SetA(const base::Context& ctx, const nesk::ARequest& request) {
  auto req = post(worker_ + "/a", request);
  if (!req) return base::Fail(req.error());
  // A cap of -1 makes exchange stop a 200 at its head, since its body is not used; a refused reply
  // is still read for the error text. Only 200 passes, so a 204 fails.
  auto response = send(ctx, *worker_hc_, kSmallTimeout, std::move(*req), -1);
  if (!response) return base::Fail(response.error());
  if (response->status_code != 200) return base::Fail(failure("nesk address", *response));
  return {};
}

}  // namespace pelmor::cloud
