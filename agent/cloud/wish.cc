/*
 * Posts one form and turns the reply into a status; the body goes through a sink that keeps only
 * its head, which is used just when the reply is refused.
 */
#include "agent/cloud/wish.h"

#include <algorithm>
#include <chrono>

#include "agent/cloud/failure.h"
#include "base/http/client.h"
#include "base/http/url.h"

namespace pelmor::cloud {
namespace {

constexpr base::Duration kWishTimeout = std::chrono::seconds(10);

}  // namespace

base::Status SendWish(const base::Context& ctx, std::string_view base, const Wish& wish) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::Values form;
  form.Set("app", wish.app);
  if (!wish.voter.empty()) form.Set("voter", wish.voter);

  http::ClientRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/v1/wish";
  request.header.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = form.Encode();
  // Only the head of a refused answer is read; the rest is let go, not an error.
  std::string head;
  request.body_sink = [&head](std::string_view piece) -> base::Status {
    // Once 2048 bytes are held, later pieces add nothing, yet the sink still reports success,
    // because a failure here would end the request as an error.
    head.append(piece.substr(0, kFailureBodyBytes - std::min(head.size(), kFailureBodyBytes)));
    return {};
  };
  http::ClientOptions options;
  options.max_body_bytes = -1;
  auto [bounded, cancel] = base::WithTimeout(ctx, kWishTimeout);
  auto response = http::Client(options).Do(bounded, request);
  cancel();
  if (!response) return base::Fail(response.error());
  if (response->status_code >= 200 && response->status_code <= 299) return {};
  // The sink took the body, so the kept head is put where failure() looks for it.
  response->body = std::move(head);
  return base::Fail(failure("wish", *response));
}

}  // namespace pelmor::cloud
