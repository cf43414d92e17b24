/*
 * Runs a service handler inside the test process. Dispatch blocks its caller while the handler
 * executes, so the test sends requests and waits for reports from another thread or queues the
 * requests beforehand. Requests pass through the mailbox; reports collect under the mutex, and
 * each new one wakes the waiting test.
 */
#include "testing/platform/fake_service_host.h"

namespace pelmor::testing {

// The handler's side of the conversation; it lives on Dispatch's stack, so the handler must not
// keep it after Execute returns.
class FakeServiceHost::Session final : public platform::ServiceSession {
 public:
  explicit Session(FakeServiceHost& host) : host_(host) {}
  std::optional<platform::ChangeRequest> Next(const base::Context& until) override {
    return host_.requests_.Receive(until);
  }
  void Report(const platform::ServiceStatus& status) override {
    {
      // The lock ends before the notification, so a woken waiter doesn't at once block on the
      // mutex.
      std::lock_guard lock(host_.mutex_);
      host_.reports_.push_back(status);
    }
    host_.reported_.notify_all();
  }

 private:
  FakeServiceHost& host_;
};

void FakeServiceHost::SetService(std::string name) {
  std::lock_guard lock(mutex_);
  service_ = std::move(name);
}

void FakeServiceHost::FailHoldAwake(base::Error error) {
  std::lock_guard lock(mutex_);
  hold_error_ = std::move(error);
}

void FakeServiceHost::FailDispatch(base::Error error) {
  std::lock_guard lock(mutex_);
  dispatch_error_ = std::move(error);
}

void FakeServiceHost::Send(platform::ChangeRequest request) { requests_.Post(request); }

std::vector<platform::ServiceStatus> FakeServiceHost::Reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool FakeServiceHost::WaitForReport(const std::function<bool(const platform::ServiceStatus&)>& want,
                                    base::Duration within) const {
  std::unique_lock lock(mutex_);
  // Scans the whole history on each wake-up, so a report made before the wait began also counts.
  // `want` runs with the mutex held and must not call back into this host's locking methods.
  return reported_.wait_for(lock, within, [&] {
    for (const platform::ServiceStatus& st : reports_) {
      if (want(st)) return true;
    }
    return false;
  });
}

bool FakeServiceHost::WaitForReports(size_t n, base::Duration within) const {
  std::unique_lock lock(mutex_);
  return reported_.wait_for(lock, within, [&] { return reports_.size() >= n; });
}

int FakeServiceHost::HoldAwakeCalls() const {
  std::lock_guard lock(mutex_);
  return hold_calls_;
}

bool FakeServiceHost::IsService(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Without the empty check, an empty name would match a host where no service was set.
  return !service_.empty() && name == service_;
}

base::Status FakeServiceHost::Dispatch(std::string_view, platform::ServiceHandler& handler) {
  {
    // The scope releases the mutex before Execute runs; Report locks it again and would otherwise
    // deadlock.
    std::lock_guard lock(mutex_);
    if (dispatch_error_) return base::Fail(*dispatch_error_);
  }
  Session session(*this);
  const uint32_t code = handler.Execute(session);
  // The handler's return value becomes the last record: a return of 5 is reported as stopped with
  // exit code 5.
  session.Report({.state = platform::ServiceStatus::kStopped, .win32_exit_code = code});
  return {};
}

base::Status FakeServiceHost::HoldAwake() {
  std::lock_guard lock(mutex_);
  ++hold_calls_;
  if (hold_error_) return base::Fail(*hold_error_);
  return {};
}

}  // namespace pelmor::testing
