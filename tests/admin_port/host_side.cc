/*
 * Plays the host's side of the admin port for tests. A loop takes local requests, answers them or
 * parks installs until the test releases them, while a log collector stamps each line with its
 * arrival time. Both share their state under a mutex and wake waiting test threads through a
 * condition variable. The port's real end runs on background tasks, which are stopped by
 * cancelling or closing first and joining second.
 */
#include "tests/admin_port/host_side.h"

#include <chrono>

#include "agent/host/core/dial_control.h"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeldWithin = 60s;

}  // namespace

void HeldInstallsLoop::Run(const base::Context& ctx, host::LocalRequests& local) {
  for (;;) {
    auto rq = local.TakeUntil(base::SteadyTime::max(), ctx);
    if (!rq) return;
    std::lock_guard lock(mu_);
    // Recorded before the kind is looked at, so held installs count as offered too.
    offered_.push_back(rq->d.id);
    if (rq->d.kind == "app-install") {
      held_.push_back(std::move(*rq));
      changed_.notify_all();
      continue;
    }
    rq->resp->Post(api::Done(rq->d.id, "done " + rq->d.kind));
  }
}

std::vector<api::Directive> HeldInstallsLoop::Held(size_t n) {
  std::unique_lock lock(mu_);
  std::vector<api::Directive> held;
  // With `n` of 0 this returns at once. The requests stay in `held_`, so Finish can still answer
  // them.
  if (!changed_.wait_for(lock, kHeldWithin, [&] { return held_.size() >= n; })) return held;
  for (const host::LocalRequest& rq : held_) held.push_back(rq.d);
  return held;
}

bool HeldInstallsLoop::Finish(size_t n) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kHeldWithin, [&] { return held_.size() >= n; })) return false;
  // Answers everything held, not just `n`: Finish(1) with three held posts three outcomes.
  for (host::LocalRequest& rq : held_) rq.resp->Post(api::Done(rq.d.id, "installed"));
  held_.clear();
  return true;
}

std::vector<std::string> HeldInstallsLoop::Offered() {
  std::lock_guard lock(mu_);
  return offered_;
}

base::Logf TimedLog::logf() {
  return base::Logf([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back({std::string(line), std::chrono::steady_clock::now()});
    }
    changed_.notify_all();
  });
}

std::optional<std::pair<base::SteadyTime, size_t>> TimedLog::Find(const std::string& text,
                                                                  size_t from) {
  // A zero wait still checks the lines already logged.
  return Await(text, from, base::Duration::zero());
}

std::optional<std::pair<base::SteadyTime, size_t>> TimedLog::Await(const std::string& text,
                                                                   size_t from,
                                                                   base::Duration within) {
  std::unique_lock lock(mu_);
  std::optional<std::pair<base::SteadyTime, size_t>> found;
  changed_.wait_for(lock, within, [&] {
    // Each wake rescans from `from`. After a match at index 4, passing 5 finds the next
    // occurrence.
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].text == text) {
        found = std::pair{lines_[i].at, i};
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t TimedLog::Size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string TimedLog::All() {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : lines_) all += l.text + "\n";
  return all;
}

HostEnd::~HostEnd() {
  Stop();
  Drop();
  // Drop leaves this context running for directives that outlive the connection; it is cancelled
  // only here.
  one_ctx_.second();
}

void HostEnd::Start() {
  Stop();
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  stop_ = stop;
  serving_ = std::make_unique<base::TaskGroup>();
  serving_->Go([this, ctx = ctx] { host::serveAdminPort(ctx, socket_path_, local_, logf_); });
}

void HostEnd::Stop() {
  // Cancel before the join below, which would otherwise wait on a server nobody told to end.
  if (stop_) stop_();
  serving_.reset();  // joins serveAdminPort, which has written its shutdown outcomes
  stop_ = nullptr;
}

base::Status HostEnd::ServeOne(base::Duration within) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
  base::Result<base::Connection> dialed = host::dialControl(ctx, socket_path_);
  // `within` bounds the dial alone; serving runs under `one_ctx_`.
  cancel();
  if (!dialed) return base::Fail(dialed.error());
  one_ = std::make_shared<base::Connection>(std::move(*dialed));
  one_serving_ = std::make_unique<base::TaskGroup>();
  one_serving_->Go([this, conn = one_] {
    (void)host::serveAdminPortConn(one_ctx_.first, conn, local_, logf_, one_directives_);
  });
  return {};
}

void HostEnd::Drop() {
  if (one_) one_->Close();
  one_serving_.reset();
  one_.reset();
}

}  // namespace pelmor::testing
