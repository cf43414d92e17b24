// The act lane: at most one long, state-changing directive (an act) at a time, pulls beside it,
// every off-loop outcome carried back to the observe loop, and the agent's orderly stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/host/core/acts.h"
#include "agent/host/doors/admin_socket.h"
#include "base/context.h"
#include "base/context_wait.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/wake.h"
#include "shared/api/directive.h"

namespace pelmor::host {

// What an off-loop task hands back to the loop.
struct ActResult {
  api::Directive d;
  api::DirectiveOutcome o;
  std::optional<LocalRequest> rq;  // none for a controller directive
};

class ActLane {
 public:
  // Results wait here for the loop; a seventeenth finished task waits for room.
  static constexpr std::size_t kResultRoom = 16;

  // `results_ready`, when given, is notified whenever a result is queued.
  explicit ActLane(base::Wake* results_ready = nullptr);
  // Ends the lane's own tasks: those waiting for room give their result up.
  ~ActLane();
  ActLane(const ActLane&) = delete;
  ActLane& operator=(const ActLane&) = delete;

  // Takes the lane for `kind`: ("", true), or the kind that holds it and false ("stop of this
  // agent" once the agent is stopping).
  std::pair<std::string, bool> claim(std::string_view kind);
  // Frees the lane and fires the claim's completion.
  void release();
  // The kind in flight, empty when idle.
  std::string kind();
  // The kind in flight and whether the agent is stopping.
  std::pair<std::string, bool> state();
  // When a relauncher holds the lane: its kind and its completion (a context that ends when it
  // releases the lane).
  struct Relaunch {
    std::string kind;
    base::Context done;
  };
  std::optional<Relaunch> relaunching();
  // The loop has taken the result of `id`.
  void drained(const std::string& id);
  // Whether `id` is still being worked on: sent off the loop and not taken back.
  bool sent(const std::string& id);

  // Starts `work` in a task of its own, with `id` counted as sent until its result is taken;
  // for an act the lane (already claimed) is released after the result is queued.
  void startOffLoop(const std::string& id, std::function<ActResult()> work, bool act);
  // Claims `kind` and runs `job` in a task that then releases the lane; false when refused.
  bool runInternal(std::string_view kind, std::function<void()> job);

  std::optional<ActResult> takeResult();
  std::size_t resultsQueued();
  std::expected<ActResult, base::WaitEnd> takeResultUntil(base::SteadyTime deadline,
                                                          const base::Context& ctx);

  // The context the loop and every act run under: it outlives `parent` until the act in flight
  // finishes, or ends with it at once on a shutdown (cause kErrShutdown) or when idle.
  base::Context stopAfter(const base::Context& parent, const base::Logf& logf);

  // Records the control-channel client the agent now holds; a different one wakes channelAfter.
  void holding(std::shared_ptr<GuestReader> client);
  // The first client held that differs from `old`, waiting while `ctx` lasts; null when it ends.
  std::shared_ptr<GuestReader> channelAfter(const base::Context& ctx,
                                            const std::shared_ptr<GuestReader>& old);

 private:
  // A one-shot signal as a context that its cancel fires.
  struct Signal {
    Signal();
    explicit Signal(std::pair<base::Context, base::CancelFunc> made);
    base::Context ctx;
    base::CancelFunc fire;
  };
  bool postResult(ActResult r);

  base::Wake* const results_ready_;

  std::mutex mu_;
  std::condition_variable moved_cv_;  // signalled with mu_ when cur_ changes or the lane ends
  std::string busy_;
  std::multiset<std::string> sent_;
  std::shared_ptr<Signal> done_;
  bool stopping_ = false;
  std::shared_ptr<GuestReader> cur_;

  std::mutex results_mu_;
  std::condition_variable results_cv_;
  std::deque<ActResult> results_;
  bool closing_ = false;

  // Last: its tasks use the members above and are joined first.
  base::TaskGroup tasks_;
};

// For an act whose control channel dropped: waits for the agent to hold a new client and, when
// that client offers the act's operations `Ops`, carries on over it (replacing `g`) and says so.
// False when the context ends first, there is no lane, or the new client lacks `Ops`.
template <typename Ops>
bool follow(ActLane* lane, const base::Context& ctx, std::shared_ptr<GuestReader>& g,
            const base::Logf& logf) {
  if (lane == nullptr) return false;
  std::shared_ptr<GuestReader> next = lane->channelAfter(ctx, g);
  if (!next || dynamic_cast<Ops*>(next.get()) == nullptr) return false;
  logf("the control channel was re-established; the act carries on over it");
  g = std::move(next);
  return true;
}

// The idle answers where there is no lane: only the pending queue knows a controller directive.
bool ours(ActLane* lane, const std::string& id, const std::vector<api::DirectiveOutcome>& pending);
// Without a lane the job runs in the caller's task.
bool runInternal(ActLane* lane, std::string_view kind, std::function<void()> job);
// Without a lane the loop runs under `parent` itself.
base::Context stopAfter(ActLane* lane, const base::Context& parent, const base::Logf& logf);

}  // namespace pelmor::host
