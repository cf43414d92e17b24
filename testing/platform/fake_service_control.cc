/*
 * Plays a service manager from scripted states. Open hands out a handle that holds only a name and
 * a reference to the control, so handles to the same service share one script, one query count and
 * one call list. Ending a process can switch a service to a second script.
 */
#include "testing/platform/fake_service_control.h"

#include <fmt/format.h>

namespace pelmor::testing {

// A handle on one named service; it keeps a reference to the control, which must therefore outlive
// it.
class FakeServiceControl::FakeService : public platform::Service {
 public:
  FakeService(FakeServiceControl& owner, std::string name)
      : owner_(owner), name_(std::move(name)) {}
  base::Result<platform::ServiceStatus> Query() override {
    std::lock_guard lock(owner_.mutex_);
    // operator[] makes an entry for an unscripted name, so its queries are counted even though
    // they fail.
    Entry& e = owner_.services_[name_];
    ++e.queries;
    if (e.states.empty()) return base::Fail(base::Error("no state scripted"));
    platform::ServiceStatus s = e.states.front();
    // The last state is kept: scripted with A and B, three queries answer A, B, B.
    if (e.states.size() > 1) e.states.pop_front();
    return s;
  }
  base::Status Start() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.calls_.push_back("start " + name_);
    if (owner_.start_error_) return base::Fail(*owner_.start_error_);
    return {};
  }
  base::Status SendStop() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.calls_.push_back("stop " + name_);
    if (owner_.stop_error_) return base::Fail(*owner_.stop_error_);
    return {};
  }

 private:
  FakeServiceControl& owner_;
  std::string name_;
};

void FakeServiceControl::Script(const std::string& name,
                                std::vector<platform::ServiceStatus> states) {
  std::lock_guard lock(mutex_);
  // Replaces the remaining states only; the query count and the after-end script stay.
  services_[name].states.assign(states.begin(), states.end());
}

void FakeServiceControl::AfterEndProcess(const std::string& name,
                                         std::vector<platform::ServiceStatus> states) {
  std::lock_guard lock(mutex_);
  services_[name].after_end = std::move(states);
}

int FakeServiceControl::Queries(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = services_.find(name);
  return it == services_.end() ? 0 : it->second.queries;
}

std::vector<std::string> FakeServiceControl::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

base::Result<std::unique_ptr<platform::Service>> FakeServiceControl::Open(std::string_view name,
                                                                          platform::ServiceAccess) {
  if (open_error_) return base::Fail(base::Wrapf(*open_error_, "open {}", name));
  return std::make_unique<FakeService>(*this, std::string(name));
}

base::Status FakeServiceControl::EndProcess(uint32_t pid) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so a failed attempt shows in Calls() too.
  calls_.push_back(fmt::format("end {}", pid));
  if (end_error_) return base::Fail(*end_error_);
  for (auto& [name, e] : services_) {
    // Matches the pid in the state the next query would return. With pid 42 in front and a stopped
    // state in after_end, EndProcess(42) makes that next query answer stopped.
    if (!e.states.empty() && e.states.front().process_id == pid && !e.after_end.empty()) {
      e.states.assign(e.after_end.begin(), e.after_end.end());
    }
  }
  return {};
}

}  // namespace pelmor::testing
