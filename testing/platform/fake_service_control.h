// A ServiceControl for tests: each service answers its queries from a scripted sequence of
// states (the last one stays), and every start, stop and ended process is recorded.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/service_control.h"

namespace pelmor::testing {

class FakeServiceControl : public platform::ServiceControl {
 public:
  void Script(const std::string& name, std::vector<platform::ServiceStatus> states);
  // The states that follow once the service's process is ended.
  void AfterEndProcess(const std::string& name, std::vector<platform::ServiceStatus> states);
  void FailOpen(base::Error error) { open_error_ = std::move(error); }
  void FailStart(base::Error error) { start_error_ = std::move(error); }
  void FailStop(base::Error error) { stop_error_ = std::move(error); }
  void FailEndProcess(base::Error error) { end_error_ = std::move(error); }

  int Queries(const std::string& name) const;
  std::vector<std::string> Calls() const;  // "start x", "stop x", "end 42"

  base::Result<std::unique_ptr<platform::Service>> Open(std::string_view name,
                                                        platform::ServiceAccess access) override;
  base::Status EndProcess(uint32_t pid) override;

 private:
  class FakeService;
  struct Entry {
    std::deque<platform::ServiceStatus> states;
    std::vector<platform::ServiceStatus> after_end;
    int queries = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> services_;
  std::vector<std::string> calls_;
  std::optional<base::Error> open_error_, start_error_, stop_error_, end_error_;
};

}  // namespace pelmor::testing
