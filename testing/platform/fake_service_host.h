// A ServiceHost for tests: the test sends any sequence of change requests to the handler that
// Dispatch runs, and reads back every status record it reported, the final stopped one with the
// exit code included.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/service_host.h"
#include "base/mailbox.h"

namespace pelmor::testing {

class FakeServiceHost final : public platform::ServiceHost {
 public:
  // IsService answers true for `name` only.
  void SetService(std::string name);
  void FailHoldAwake(base::Error error);
  void FailDispatch(base::Error error);

  // Delivers a change request to the handler (queued until it asks).
  void Send(platform::ChangeRequest request);
  std::vector<platform::ServiceStatus> Reports() const;
  // Waits up to `within` for a report that `want` accepts, counting from the first report.
  bool WaitForReport(const std::function<bool(const platform::ServiceStatus&)>& want,
                     base::Duration within) const;
  // Waits up to `within` until at least `n` reports were made.
  bool WaitForReports(size_t n, base::Duration within) const;
  int HoldAwakeCalls() const;

  bool IsService(std::string_view name) override;
  base::Status Dispatch(std::string_view name, platform::ServiceHandler& handler) override;
  base::Status HoldAwake() override;

 private:
  class Session;
  mutable std::mutex mutex_;
  mutable std::condition_variable reported_;
  std::string service_;
  std::optional<base::Error> hold_error_, dispatch_error_;
  int hold_calls_ = 0;
  std::vector<platform::ServiceStatus> reports_;
  base::Mailbox<platform::ChangeRequest> requests_;
};

}  // namespace pelmor::testing
