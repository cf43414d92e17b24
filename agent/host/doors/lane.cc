/*
 * Runs long directives off the observe loop and brings their results back. An act claims the lane,
 * its task queues the result, and only then is the lane released; the loop takes the result and
 * reports it with drained. One mutex guards the claim, the sent ids, the stopping flag and the
 * current client, another the result queue and its closing flag, and no method holds both at once.
 * stopAfter ties the loop's context to this state, so a stop can wait for the act in flight.
 */
#include "agent/host/doors/lane.h"

#include <algorithm>
#include <stop_token>

#include "agent/host/doors/dispatch.h"

namespace pelmor::host {
namespace {

// Waits for `ctx` to end unless the task is asked to stop first; true when `ctx` ended.
bool waitUnlessStopped(const base::Context& ctx, std::stop_token st) {
  // The derived context ends with its parent or by the stop callback, so a single wait covers
  // both.
  auto [w, cancel] = base::WithCancel(ctx);
  std::stop_callback on_stop(st, [&cancel] { cancel(); });
  w.Wait();
  cancel();
  // Asks ctx itself, because the derived context has ended in either case; when both happened, the
  // answer is true.
  return ctx.Done();
}

}  // namespace

ActLane::Signal::Signal() : Signal(base::WithCancel(base::Context::Background())) {}

// Context and cancel must come from the same pair, so the default constructor makes the pair once
// and delegates here to split it.
ActLane::Signal::Signal(std::pair<base::Context, base::CancelFunc> made)
    : ctx(std::move(made.first)), fire(std::move(made.second)) {}

ActLane::ActLane(base::Wake* results_ready) : results_ready_(results_ready) {}

ActLane::~ActLane() {
  {
    // Set under the lock, so a task about to wait for room cannot miss it. Tasks are joined only
    // after this wake-up, or one blocked on a full queue would never end.
    std::lock_guard lock(results_mu_);
    closing_ = true;
  }
  results_cv_.notify_all();
  tasks_.RequestStop();
  tasks_.Wait();
}

std::pair<std::string, bool> ActLane::claim(std::string_view kind) {
  std::lock_guard lock(mu_);
  if (stopping_) return {"stop of this agent", false};
  if (!busy_.empty()) return {busy_, false};
  busy_ = std::string(kind);
  // A signal fires only once, so each claim needs a new one.
  done_ = std::make_shared<Signal>();
  return {"", true};
}

void ActLane::release() {
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    busy_.clear();
    done = done_;
  }
  // Fired after the lock is dropped, so whatever the signal wakes can take the mutex. busy_ is
  // already empty by then.
  if (done) done->fire();
}

std::string ActLane::kind() {
  std::lock_guard lock(mu_);
  return busy_;
}

std::pair<std::string, bool> ActLane::state() {
  std::lock_guard lock(mu_);
  return {busy_, stopping_};
}

std::optional<ActLane::Relaunch> ActLane::relaunching() {
  std::lock_guard lock(mu_);
  if (busy_.empty() || !isRelauncher(busy_)) return std::nullopt;
  // busy_ is set together with done_ in claim, so the signal exists here. The returned context is
  // a copy and stays tied to this claim even after the next one replaces done_.
  return Relaunch{busy_, done_->ctx};
}

void ActLane::drained(const std::string& id) {
  std::lock_guard lock(mu_);
  // Erases by iterator to remove a single entry: if "d1" was sent twice, one drained result leaves
  // it still counted as sent.
  if (auto it = sent_.find(id); it != sent_.end()) sent_.erase(it);
}

bool ActLane::sent(const std::string& id) {
  std::lock_guard lock(mu_);
  return sent_.contains(id);
}

bool ActLane::postResult(ActResult r) {
  {
    std::unique_lock lock(results_mu_);
    results_cv_.wait(lock, [this] { return closing_ || results_.size() < kResultRoom; });
    if (closing_) return false;
    results_.push_back(std::move(r));
  }
  // Tasks waiting for room and takers waiting for a result share this condition variable, so
  // waking just one could pick the wrong kind.
  results_cv_.notify_all();
  if (results_ready_ != nullptr) results_ready_->Notify();
  return true;
}

std::size_t ActLane::resultsQueued() {
  std::lock_guard lock(results_mu_);
  return results_.size();
}

std::optional<ActResult> ActLane::takeResult() {
  std::optional<ActResult> r;
  {
    std::lock_guard lock(results_mu_);
    if (results_.empty()) return std::nullopt;
    r = std::move(results_.front());
    results_.pop_front();
  }
  results_cv_.notify_all();
  return r;
}

std::expected<ActResult, base::WaitEnd> ActLane::takeResultUntil(base::SteadyTime deadline,
                                                                 const base::Context& ctx) {
  std::optional<ActResult> r;
  {
    base::ContextWait wait(results_mu_, results_cv_, ctx);
    if (auto end = wait.Until(deadline, [this] { return !results_.empty(); })) {
      return std::unexpected(*end);
    }
    r = std::move(results_.front());
    results_.pop_front();
  }
  results_cv_.notify_all();
  return std::move(*r);
}

void ActLane::startOffLoop(const std::string& id, std::function<ActResult()> work, bool act) {
  {
    std::lock_guard lock(mu_);
    // Counted before the task starts; otherwise a quick result could be drained first and the id
    // would stay marked as sent.
    sent_.insert(id);
  }
  tasks_.Go([this, work = std::move(work), act] {
    postResult(work());
    // Only after the result is queued: a full queue keeps the lane held.
    if (act) release();
  });
}

bool ActLane::runInternal(std::string_view kind, std::function<void()> job) {
  if (!claim(kind).second) return false;
  tasks_.Go([this, job = std::move(job)] {
    job();
    release();
  });
  return true;
}

base::Context ActLane::stopAfter(const base::Context& parent, const base::Logf& logf) {
  auto [child, cancel] = base::WithCancel(base::WithoutCancel(parent));
  tasks_.Go([this, parent, cancel, logf](std::stop_token st) {
    if (!waitUnlessStopped(parent, st)) return;
    std::string busy;
    std::shared_ptr<Signal> done;
    {
      // Setting the flag and reading the holder under one lock leaves no gap: an act has either
      // claimed already and is seen here, or will be refused.
      std::lock_guard lock(mu_);
      stopping_ = true;
      busy = busy_;
      done = done_;
    }
    if (busy.empty()) {
      cancel();
      return;
    }
    if (shuttingDown(parent)) {
      logf("shutting down: aborting the {} in flight", busy);
      cancel();
      return;
    }
    logf("stopping: finishing the {} in flight first; no new acts", busy);
    // The signal fires after the act's result was queued, so the loop can still find it when its
    // context ends.
    if (!waitUnlessStopped(done->ctx, st)) return;
    logf("stopping: the {} finished", busy);
    cancel();
  });
  return child;
}

void ActLane::holding(std::shared_ptr<GuestReader> client) {
  {
    std::lock_guard lock(mu_);
    // Reporting the same client again wakes nobody.
    if (client == cur_) return;
    cur_ = std::move(client);
  }
  moved_cv_.notify_all();
}

std::shared_ptr<GuestReader> ActLane::channelAfter(const base::Context& ctx,
                                                   const std::shared_ptr<GuestReader>& old) {
  base::ContextWait wait(mu_, moved_cv_, ctx);
  // A null current client does not count as new, so the wait goes on through a gap between two
  // connections.
  if (wait.Until(base::SteadyTime::max(), [&] { return cur_ && cur_ != old; })) {
    return nullptr;
  }
  return cur_;
}

bool ours(ActLane* lane, const std::string& id, const std::vector<api::DirectiveOutcome>& pending) {
  if (std::any_of(pending.begin(), pending.end(),
                  [&id](const api::DirectiveOutcome& o) { return o.id == id; })) {
    return true;
  }
  return lane != nullptr && lane->sent(id);
}

// True means the job has finished when there is no lane, but only that it was started when there
// is one.
bool runInternal(ActLane* lane, std::string_view kind, std::function<void()> job) {
  if (lane == nullptr) {
    job();
    return true;
  }
  return lane->runInternal(kind, std::move(job));
}

base::Context stopAfter(ActLane* lane, const base::Context& parent, const base::Logf& logf) {
  if (lane == nullptr) return parent;
  return lane->stopAfter(parent, logf);
}

}  // namespace pelmor::host
