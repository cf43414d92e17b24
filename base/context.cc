#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pelmor::base {

namespace {

// Ends contexts whose deadline has come, so that OnCancel callbacks (a child to kill, a socket to
// close) fire on time even when nobody is waiting on the context.
class DeadlineTimer {
 public:
  using Expire = std::function<void()>;

  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  uint64_t Add(SteadyTime when, Expire expire) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(expire));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    changed_.notify_all();
    return id;
  }

  void Remove(uint64_t id, SteadyTime when) {
    std::lock_guard lock(mutex_);
    entries_.erase(Key{when, id});
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Key {
    SteadyTime when;
    uint64_t id;
    bool operator<(const Key& other) const {
      return when != other.when ? when < other.when : id < other.id;
    }
  };

  void Loop(const std::stop_token&) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry can be removed while this thread waits.
      const SteadyTime when = first->first.when;
      if (std::chrono::steady_clock::now() < when) {
        changed_.wait_until(lock, when);
        continue;
      }
      Expire expire = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      expire();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, Expire> entries_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace

struct CancelRegistration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancellable = true;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<SteadyTime> deadline;  // the earliest of this context's and its ancestors'
  uint64_t timer_id = 0;               // set when this context's own deadline is on the timer
  SteadyTime timer_when{};
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::thread::id> running;  // callbacks taken out by Cancel and still running
  uint64_t next_callback = 1;
  CancelRegistration parent_link;  // keeps the parent's cancellation flowing into this one

  ~State() {
    if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id, timer_when);
  }

  // Ends the context; the first end wins.
  void Cancel(const Error& error, const std::optional<Error>& why) {
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      err = error;
      cause = why;
      for (auto& [id, callback] : callbacks) {
        running.emplace(id, std::this_thread::get_id());
        to_run.emplace_back(id, std::move(callback));
      }
      callbacks.clear();
      std::swap(timer, timer_id);
    }
    changed.notify_all();
    if (timer != 0) DeadlineTimer::Get().Remove(timer, timer_when);
    for (auto& [id, callback] : to_run) {
      callback();
      std::lock_guard lock(mutex);
      running.erase(id);
    }
    if (!to_run.empty()) changed.notify_all();
  }

  // The error the context has ended with, if any. A deadline that has passed counts at once,
  // even before the timer's thread has ended the context and run its callbacks: callbacks never
  // run on the thread of a caller that only asked (it may hold a lock a callback needs).
  std::optional<Error> EndedLocked(bool want_cause) const {
    if (done) return want_cause && cause ? cause : err;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return Error(kErrDeadlineExceeded);
    }
    return std::nullopt;
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    // Already taken by Cancel: wait until it has run, unless this thread is the one running it.
    changed.wait(lock, [&] {
      auto it = running.find(id);
      return it == running.end() || it->second == std::this_thread::get_id();
    });
  }
};

CancelRegistration::CancelRegistration(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : impl_(std::move(other.impl_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (!impl_) return;
  if (auto state = impl_->state.lock()) state->Unregister(impl_->id);
  impl_.reset();
}

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto state = std::make_shared<State>();
    state->cancellable = false;
    return state;
  }();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mutex);
  return state_->EndedLocked(false).has_value();
}

Status Context::Err() const {
  std::lock_guard lock(state_->mutex);
  if (auto ended = state_->EndedLocked(false)) return Fail(*ended);
  return {};
}

Status Context::Cause() const {
  std::lock_guard lock(state_->mutex);
  if (auto ended = state_->EndedLocked(true)) return Fail(*ended);
  return {};
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mutex);
  return state_->deadline;
}

bool Context::WaitFor(Duration duration) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

bool Context::WaitUntil(SteadyTime deadline) const {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  while (!state.done) {
    const SteadyTime now = std::chrono::steady_clock::now();
    // The context's own deadline wins a tie: a wait never reports success once it has ended.
    if (state.deadline && now >= *state.deadline) return false;
    if (now >= deadline) return true;
    state.changed.wait_until(lock, state.deadline ? std::min(deadline, *state.deadline) : deadline);
  }
  return false;
}

void Context::Wait() const {
  while (!WaitUntil(SteadyTime::max())) {
    if (Done()) return;
  }
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->done) {
    lock.unlock();
    callback();
    return CancelRegistration();
  }
  if (!state_->cancellable) return CancelRegistration();
  uint64_t id = state_->next_callback++;
  state_->callbacks.emplace(id, std::move(callback));
  auto impl = std::make_shared<CancelRegistration::Impl>();
  impl->state = state_;
  impl->id = id;
  return CancelRegistration(std::move(impl));
}

namespace {

// A new cancellable state under `parent`, already ended when the parent has ended.
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  {
    std::lock_guard lock(parent->mutex);
    child->deadline = parent->deadline;
  }
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<Context::State> weak = child;
  Context parent_copy = parent;
  child->parent_link = parent.OnCancel([weak, parent_copy] {
    if (auto state = weak.lock()) {
      std::optional<Error> cause;
      if (auto c = parent_copy.Cause(); !c) cause = c.error();
      state->Cancel(parent_copy.Err().error(), cause);
    }
  });
  CancelFunc cancel = [child] { child->Cancel(Error(kErrCanceled), std::nullopt); };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, plain] = WithCancel(parent);
  std::shared_ptr<Context::State> state = ctx.state_;
  CancelCauseFunc cancel = [state](const Error& cause) {
    state->Cancel(Error(kErrCanceled), cause);
  };
  return {ctx, std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  std::shared_ptr<Context::State> state = ctx.state_;
  bool own = false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->done && (!state->deadline || deadline < *state->deadline)) {
      state->deadline = deadline;
      own = true;
    }
  }
  if (own) {
    if (std::chrono::steady_clock::now() >= deadline) {
      state->Cancel(Error(kErrDeadlineExceeded), std::nullopt);
    } else {
      std::weak_ptr<Context::State> weak = state;
      uint64_t id = DeadlineTimer::Get().Add(deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(Error(kErrDeadlineExceeded), std::nullopt);
      });
      std::lock_guard lock(state->mutex);
      if (!state->done) {
        state->timer_id = id;
        state->timer_when = deadline;
      } else {
        DeadlineTimer::Get().Remove(id, deadline);
      }
    }
  }
  return {ctx, std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<SteadyTime::duration>(timeout));
}

Context WithoutCancel(const Context&) {
  // A context carries nothing but cancellation and a deadline, so keeping none of the parent's
  // leaves a root of its own.
  return Context::Background();
}

}  // namespace pelmor::base
