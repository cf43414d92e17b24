/*
 * Each beat sets an atomic flag and, where there is one, signals the warden's event. The watcher
 * task takes the flag once per period and feeds it to the miss counter, whose count decides when a
 * stall or a recovery is logged. Leases run in the same task group and beat on behalf of a long
 * operation until its deadline, its context or the Beat itself ends. newBeat() opens the event and
 * starts the watcher; a Beat built directly needs start() for that.
 */
#include "agent/host/core/beat.h"

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace pelmor::host {
namespace {

constexpr std::size_t kDumpCap = 4 << 20;

}  // namespace

int Misses::tick(base::SteadyTime now, bool beat_seen) {
  // Before the first tick last_ is empty, so a silent first check already counts as 1.
  const bool fresh = last_ && now - *last_ > 2 * every_;
  n_ = (beat_seen || fresh) ? 0 : n_ + 1;
  last_ = now;
  return n_;
}

Beat::Beat(std::unique_ptr<BeatEvent> event, base::Logf logf, base::Clock& clock,
           base::Duration every)
    : event_(std::move(event)),
      logf_(std::move(logf)),
      clock_(clock),
      every_(every),
      misses_(every) {}

Beat::~Beat() {
  // The watcher loop has no end of its own, so waiting without this request would block forever.
  tasks_.RequestStop();
  tasks_.Wait();
}

base::Status Beat::send() {
  // The flag goes first, so a failed signal still counts as a beat for the local watcher.
  beaten_.store(true);
  if (event_) return event_->Signal();
  return {};
}

void Beat::beat() {
  if (base::Status s = send(); !s) {
    logf_("watchdog ping failed (the watchdog will trip): {}", s.error());
  }
}

void Beat::lease(const base::Context& ctx, base::SteadyTime until) {
  tasks_.Go([this, ctx, until](std::stop_token st) {
    // The child context lets either the caller's context or the group's stop cut a sleep short.
    auto [c, cancel] = base::WithCancel(ctx);
    std::stop_callback on_stop(st, [&cancel] { cancel(); });
    while (clock_.Sleep(c, every_) && clock_.SteadyNow() <= until) beat();
    cancel();
  });
}

std::pair<base::Context, base::CancelFunc> Beat::budget(const base::Context& ctx,
                                                        base::Duration d) {
  auto limited = base::WithTimeout(ctx, d);
  // The lease follows the limited context, so calling the returned cancel also ends the beats.
  lease(limited.first, clock_.SteadyNow() + d);
  return limited;
}

std::pair<base::Context, base::CancelFunc> budget(Beat* beat, const base::Context& ctx,
                                                  base::Duration d) {
  return beat != nullptr ? beat->budget(ctx, d) : base::WithTimeout(ctx, d);
}

void Beat::checkStale() {
  // The exchange reads and clears in one step, so a beat landing meanwhile is kept for the next
  // check.
  const int n = misses_.tick(clock_.SteadyNow(), beaten_.exchange(false));
  if (n == 0 && dumped_) {
    dumped_ = false;
    logf_("watchdog: beats resumed");
    return;
  }
  if (n >= kDumpAfter && !dumped_) {
    dumped_ = true;
    // Three periods are 19.999999998 s; rounding gives 20 s where truncation would give 19.
    const auto stalled = std::chrono::round<std::chrono::seconds>(n * every_);
    logf_(
        "watchdog: no beat for {} checks ({}); the observe loop is wedged, and what every "
        "thread waits in follows\n{}",
        n, base::FormatDuration(stalled), threadReport(kDumpCap));
  }
}

void Beat::start() {
  tasks_.Go([this](std::stop_token st) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    std::stop_callback on_stop(st, [&cancel] { cancel(); });
    while (clock_.Sleep(c, every_)) checkStale();
    cancel();
  });
}

base::Duration beatTick(const Environment& env) {
  base::Result<base::Duration> d = base::ParseDuration(env.Get("PELMOR_BEAT_TICK"));
  // Zero or less is refused because the loops would then run without pause.
  return d && *d > base::Duration::zero() ? *d : kBeatTick;
}

std::string beatEventPath(const DataFolder& folder) {
  return folder.Under({"run", "pelmor-agent.beat"});
}

std::unique_ptr<Beat> newBeat(const DataFolder& folder, const base::Logf& logf, base::Clock& clock,
                              base::Duration every) {
  const std::string path = beatEventPath(folder);
  std::error_code ec;
  // The error is dropped here: on Linux a missing folder makes the open below fail, and that is
  // logged.
  std::filesystem::create_directories(folder.Dir(path), ec);
  base::Result<std::unique_ptr<BeatEvent>> event = OpenBeatEvent(path);
  if (!event) {
    logf(
        "watchdog: no beat event for the warden ({}) -- a wedge is still diagnosed here, but "
        "nothing restarts it",
        event.error());
  }
  auto beat = std::make_unique<Beat>(event ? std::move(*event) : nullptr, logf, clock, every);
  beat->start();
  return beat;
}

}  // namespace pelmor::host
