// The beat's signal between the agent and the warden: on Windows the named event
// Global\pelmor-agent-beat, here a FIFO in the run folder that behaves as an auto-reset event.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace pelmor::host {

class BeatEvent {
 public:
  virtual ~BeatEvent() = default;
  // Sets the event; setting it again before anyone waited leaves it set once.
  virtual base::Status Signal() = 0;
  // A wait with a zero time-out: whether the event was set, which the wait resets.
  virtual base::Result<bool> TryWait() = 0;
};

// Creates the FIFO at `path` (mode 0600, only the agent's user) or opens the one there; one
// that is not a FIFO, or belongs to another user, is refused.
base::Result<std::unique_ptr<BeatEvent>> OpenFifoBeatEvent(const std::string& path);

// The agent's service as the warden asks the service manager about it.
struct ServiceStatus {
  int state = 0;  // the service manager's state; 0 when unknown
  int pid = 0;    // the service's process, 0 when none
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceStartPending = 2;
inline constexpr int kServiceRunning = 4;

class ServiceWatch {
 public:
  virtual ~ServiceWatch() = default;
  virtual base::Result<ServiceStatus> agentStatus() = 0;
  // Ends the process at once, as TerminateProcess does.
  virtual base::Status endProcess(int pid) = 0;
};

// The Linux service record: the agent writes its state and process id into a file in the run
// folder ("2 1234" while starting, "4 1234" once ready); the warden reads it, and a process
// that is gone reads as stopped.
class StatusFile {
 public:
  explicit StatusFile(std::string path) : path_(std::move(path)) {}
  base::Status report(int state, int pid) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<ServiceWatch> StatusFileWatch(std::string path);

}  // namespace pelmor::host
