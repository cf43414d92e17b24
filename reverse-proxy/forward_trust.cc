/*
 * Probes run in background tasks while lookups read the verdicts they leave behind. recheck
 * cancels the previous round and starts one task per eligible app; each waits for a healthy
 * answer, sends the second request and records the outcome through set. The verdict map and the
 * current cancel function share mu_, and an undecided probe leaves the map alone.
 */
#include "reverse-proxy/forward_trust.h"

#include <mutex>

namespace pelmor::reverseproxy {

ForwardTrust::ForwardTrust(base::Logf log, ProbeSettings settings)
    : log_(std::move(log)), settings_(settings) {}

ForwardTrust::~ForwardTrust() {
  {
    std::unique_lock lock(mu_);
    if (cancel_) cancel_();
  }
  // Waits with mu_ released, since a task may still need it in set.
  tasks_.Wait();
}

bool ForwardTrust::allows(const std::string& app) {
  std::shared_lock lock(mu_);
  auto it = trusted_.find(app);
  return it != trusted_.end() && it->second;
}

void ForwardTrust::set(const std::string& app, bool accepts) {
  std::unique_lock lock(mu_);
  // A new entry starts as false, so a first refusal is recorded without a log line.
  bool& recorded = trusted_[app];
  if (recorded != accepts) {
    log_("reverse-proxy: {} {} X-Forwarded-For from this proxy", app,
         accepts ? "accepts" : "refuses");
  }
  recorded = accepts;
}

void ForwardTrust::recheck(const Routing& routing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::unique_lock lock(mu_);
    if (cancel_) cancel_();
    cancel_ = cancel;
  }
  for (const routes::App& app : routing.table.apps) {
    if (!app.FindRoute("name") || app.health.empty()) continue;
    auto health = app.Resolve(app.health);
    if (!health) continue;
    // Name and URL are copied because the task outlives the loop and may outlive the routing.
    tasks_.Go([this, ctx = ctx, name = app.name, url = *health] {
      Verdict verdict = probeForwarded(ctx, url);
      if (verdict.decided) set(name, verdict.accepts);
    });
  }
}

ForwardTrust::Verdict ForwardTrust::probeForwarded(const base::Context& ctx,
                                                   const std::string& health) {
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + settings_.wait_for;
  for (;;) {
    auto status = probe(ctx, health, false);
    if (status && *status >= 200 && *status <= 299) break;
    // Checked after a failed probe, so each app gets at least one try.
    if (std::chrono::steady_clock::now() > deadline) return {};
    if (!ctx.WaitFor(settings_.every)) return {};
  }
  auto status = probe(ctx, health, true);
  if (!status) return {};
  return {.decided = true, .accepts = *status != 400};
}

base::Result<int> ForwardTrust::probe(const base::Context& ctx, const std::string& url,
                                      bool forwarded) {
  auto [request_ctx, cancel] = base::WithTimeout(ctx, settings_.request_timeout);
  http::ClientRequest request;
  request.url = url;
  if (forwarded) request.header.Set("X-Forwarded-For", kProbeAddress);
  // The answer's body is not wanted: a sink that stops at its first byte.
  request.body_sink = [](std::string_view) -> base::Status {
    return base::Fail(base::Errorf("body not read"));
  };
  int status = 0;
  request.on_head = [&status](const http::ClientResponse& head) -> base::Status {
    status = head.status_code;
    return {};
  };
  auto response = client_.Do(request_ctx, request);
  cancel();
  // The sink makes Do fail on purpose once a body arrives, so a status seen in the head outranks
  // the error.
  if (status != 0) return status;
  if (!response) return base::Fail(response.error());
  return response->status_code;
}

}  // namespace pelmor::reverseproxy
