#include "testing/fake_clock.h"

#include <algorithm>
#include <cassert>

namespace pelmor::testing {

namespace {
// Far from the steady clock's epoch, so that no code under test mistakes it for an unset time.
constexpr base::SteadyTime kSteadyStart{std::chrono::hours(24)};
}  // namespace

FakeClock::FakeClock(base::Time start) : now_(start), steady_now_(kSteadyStart) {}

base::Time FakeClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

base::SteadyTime FakeClock::SteadyNow() {
  std::lock_guard lock(mutex_);
  return steady_now_;
}

bool FakeClock::Sleep(const base::Context& ctx, base::Duration duration) {
  // Asked before taking the lock: ending a context at its deadline runs its callbacks here.
  const bool ended = ctx.Done();
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  if (ended) return false;
  duration = std::max(duration, base::Duration::zero());
  now_ += duration;
  steady_now_ += duration;
  return true;
}

void FakeClock::Advance(base::Duration duration) {
  assert(duration >= base::Duration::zero() && "the steady clock never goes back");
  std::lock_guard lock(mutex_);
  now_ += duration;
  steady_now_ += duration;
}

void FakeClock::Set(base::Time now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

std::vector<base::Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace pelmor::testing
