// The host's side of the admin port in the image tests: the observe loop's part, what the host
// logged, and the host agent's real end of the port, which a test can stop, start again, or
// replace by one connection that it drops.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/doors/admin_port.h"
#include "agent/host/doors/admin_socket.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "shared/api/directive.h"

namespace pelmor::testing {

// The observe loop's part: every directive answered at once ("done " and its kind), but app
// installs held until the test lets them finish.
class HeldInstallsLoop {
 public:
  void Run(const base::Context& ctx, host::LocalRequests& local);
  // The held installs once `n` are held (empty when they are not within a minute).
  std::vector<api::Directive> Held(size_t n);
  // Finishes the held installs once `n` are held; false when they are not within a minute.
  bool Finish(size_t n);
  // The ids of every directive the loop was offered, in order.
  std::vector<std::string> Offered();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<host::LocalRequest> held_;
  std::vector<std::string> offered_;
};

// What the host logged, with the moment of each line.
class TimedLog {
 public:
  base::Logf logf();
  // The moment of the first line equal to `text` at or after index `from`, and its index.
  std::optional<std::pair<base::SteadyTime, size_t>> Find(const std::string& text, size_t from = 0);
  // As Find, waiting up to `within` for the line.
  std::optional<std::pair<base::SteadyTime, size_t>> Await(const std::string& text, size_t from,
                                                           base::Duration within);
  size_t Size();
  std::string All();

 private:
  struct Line {
    std::string text;
    base::SteadyTime at;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

// The host agent's end of the port on QEMU's socket.
class HostEnd {
 public:
  HostEnd(std::string socket_path, host::LocalRequests& local, base::Logf logf)
      : socket_path_(std::move(socket_path)), local_(local), logf_(std::move(logf)) {}
  ~HostEnd();
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  // serveAdminPort, as the agent runs it, until Stop.
  void Start();
  // Ends serveAdminPort as the agent does when it stops, and waits for it to return.
  void Stop();
  // Dials QEMU's socket once and serves that one connection until Drop.
  base::Status ServeOne(base::Duration within);
  // Closes the connection of ServeOne under its server, as when the host agent dies: what its
  // directives answer later is lost.
  void Drop();

 private:
  const std::string socket_path_;
  host::LocalRequests& local_;
  const base::Logf logf_;
  base::CancelFunc stop_;
  std::unique_ptr<base::TaskGroup> serving_;
  std::shared_ptr<base::Connection> one_;
  std::pair<base::Context, base::CancelFunc> one_ctx_ =
      base::WithCancel(base::Context::Background());
  // The dropped connection's directives, which outlive it.
  base::TaskGroup one_directives_;
  std::unique_ptr<base::TaskGroup> one_serving_;
};

}  // namespace pelmor::testing
