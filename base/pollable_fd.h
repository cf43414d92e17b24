// The waiting core that connections and listeners share: a descriptor that many threads may
// block on at once, and that Close wakes them all from before the number is given back.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace pelmor::base::internal {

// poll's events for "ready to read" and "ready to write" on this system (POLLIN and POLLOUT on
// Linux, WSAPoll's POLLRDNORM and POLLWRNORM on Windows).
extern const short kReadable;
extern const short kWritable;

// One try of a system call that moves bytes or takes a connection: the result, or the error as
// an errno value, EAGAIN when it would have to wait and EINTR when it should simply try again.
struct Attempt {
  size_t bytes = 0;
  int error = 0;
};

// A thread's own wake-up for its waits (the system's half): a context's cancellation sets it from
// any thread, the waiting thread clears it once the callback can no longer run.
struct ThreadWake;
ThreadWake& thisThreadWake();
void Signal(ThreadWake& wake);
void Drain(ThreadWake& wake);

class PollableFd {
 public:
  // Takes `fd` and makes it non-blocking; `name` goes into error texts ("unix /run/x.sock").
  PollableFd(UniqueFd fd, std::string name);
  ~PollableFd();
  PollableFd(const PollableFd&) = delete;
  PollableFd& operator=(const PollableFd&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Counts an operation in, so that Close waits for it; fails as "OP NAME: use of closed
  // network connection" once closed. Every successful Enter is paired with a Leave.
  Status Enter(std::string_view op);
  void Leave();

  // Waits until the descriptor is ready for `events` (poll's bits), `deadline` passes ("OP
  // NAME: i/o timeout"), `ctx` ends (its error) or Close is called (the closed error). A
  // cancellation wakes the wait at once. Called between Enter and Leave.
  Status WaitReady(const Context& ctx, short events, SteadyTime deadline, std::string_view op);

  // Wakes every waiting operation, waits for all to leave, then closes the descriptor. Safe
  // from any thread and more than once.
  void Close();
  // Gives the descriptor up without closing it (for a socket that changes hands once set up).
  UniqueFd Release();

 private:
  // One wait of the system's poll for `events`, Close and `wake`, up to `timeout_ms` (poll's
  // units, -1 for no end): which of them happened, or poll's error as an errno value.
  struct Polled {
    bool ready = false;
    bool closed = false;
    int error = 0;
  };
  Polled PollOnce(short events, ThreadWake& wake, int timeout_ms);

  // The system's wake-up that Close sets: readable from the moment Close starts.
  struct ClosedEvent;
  UniqueFd fd_;
  std::unique_ptr<ClosedEvent> closed_event_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable left_;
  int active_ = 0;
  bool closed_ = false;
};

// Enter and Leave for one scope.
class Operation {
 public:
  explicit Operation(PollableFd& fd, std::string_view op) : fd_(fd), status_(fd.Enter(op)) {}
  ~Operation() {
    if (status_) fd_.Leave();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  const Status& status() const { return status_; }

 private:
  PollableFd& fd_;
  Status status_;
};

// "OP NAME: i/o timeout", which answers both kErrTimeout and kErrDeadlineExceeded.
Error TimeoutError(std::string_view op, std::string_view name);
// "OP NAME: ERRNO-TEXT" of the system's error.
Error SystemError(int errno_value, std::string_view op, std::string_view name);
// "OP NAME: use of closed network connection", wrapping kErrClosed.
Error ClosedError(std::string_view op, std::string_view name);
// Milliseconds for poll until `deadline`, rounded up so that a wake never comes early; -1 for
// no deadline.
int PollTimeout(SteadyTime deadline);

}  // namespace pelmor::base::internal
