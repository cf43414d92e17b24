// The watchdog beat: the observe loop and every budgeted long operation raise it; a watcher in
// the agent reports a stall, and the warden (through the beat event) ends an agent that stopped.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "agent/host/core/beat_event.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/core/environment.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"

namespace pelmor::host {

// The period of beats and of every check, about 6.67 s.
inline constexpr base::Duration kBeatTick{6'666'666'666};
// The stall report comes after this many silent checks (about 20 s).
inline constexpr int kDumpAfter = 3;

// Consecutive checks without a beat. A check that comes more than two periods after the last
// (the machine slept) counts as a fresh start.
class Misses {
 public:
  explicit Misses(base::Duration every) : every_(every) {}
  int tick(base::SteadyTime now, bool beat_seen);
  void reset() { n_ = 0; }

 private:
  base::Duration every_;
  int n_ = 0;
  std::optional<base::SteadyTime> last_;
};

class Beat {
 public:
  // `event` (may be null: then only the stall watcher sees the beats) is how beats reach the
  // warden. Nothing runs until start().
  Beat(std::unique_ptr<BeatEvent> event, base::Logf logf, base::Clock& clock = base::RealClock(),
       base::Duration every = kBeatTick);
  ~Beat();
  Beat(const Beat&) = delete;
  Beat& operator=(const Beat&) = delete;

  // Starts the stall watcher, which checks once per period until the beat goes.
  void start();

  // Raises the beat now.
  void beat();
  // Keeps beating once per period (the first one period from now) until `until` or the end of
  // `ctx`. The end is explicit, so no lease can outlive its operation.
  void lease(const base::Context& ctx, base::SteadyTime until);
  // A context limited to `d` with its cancel, during which the beat is leased: the loop counts
  // as alive exactly as long as the operation stays within its budget.
  std::pair<base::Context, base::CancelFunc> budget(const base::Context& ctx, base::Duration d);

  // One check of the stall watcher: takes the flag, counts, and reports the first check past
  // kDumpAfter - 1 in a stall, and beats resuming after a report.
  void checkStale();

  base::Duration every() const { return every_; }

 private:
  base::Status send();

  std::unique_ptr<BeatEvent> event_;
  base::Logf logf_;
  base::Clock& clock_;
  const base::Duration every_;
  std::atomic<bool> beaten_{false};
  Misses misses_;          // the watcher's alone
  bool dumped_ = false;    // the watcher's alone
  base::TaskGroup tasks_;  // last: joined before the members above go
};

// Beat::budget when there is a beat, else just the time limit: the operation is bounded alike
// whether or not a warden watches.
std::pair<base::Context, base::CancelFunc> budget(Beat* beat, const base::Context& ctx,
                                                  base::Duration d);

// Where the agent's beats reach the warden on this machine: a FIFO in the run folder.
std::string beatEventPath(const DataFolder& folder);

// The period of the beat and of the warden's checks: kBeatTick, or PELMOR_BEAT_TICK from the
// process's own environment when it parses and is positive. Tests shorten it for both services
// at once; config.env cannot set it.
base::Duration beatTick(const Environment& env);

// The agent's beat: opens the beat event (without one, logs why and works with the flag alone)
// and starts the stall watcher.
std::unique_ptr<Beat> newBeat(const DataFolder& folder, const base::Logf& logf,
                              base::Clock& clock = base::RealClock(),
                              base::Duration every = kBeatTick);

// What the process can tell about each of its threads, one line each, at most `cap` bytes:
// there is no portable stack dump, so on Linux every thread's name, state and the kernel function
// it waits in, from /proc/self/task (beat_threads_linux.cc); on Windows every thread's id,
// description and processor time, from a toolhelp snapshot (beat_threads_windows.cc).
std::string threadReport(std::size_t cap);

}  // namespace pelmor::host
