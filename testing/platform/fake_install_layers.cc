#include "testing/platform/fake_install_layers.h"

#include <algorithm>

#include "agent/platform/service_control.h"

namespace pelmor::testing {

base::Result<bool> FakeServiceRegistry::CreateOrUpdate(
    const platform::ServiceRegistration& registration) {
  calls.push_back("register " + registration.name);
  if (auto it = failing.find(registration.name); it != failing.end()) {
    return base::Fail(it->second);
  }
  // Taken before the assignment, since operator[] inserts the name and contains() would then be
  // true for new services too.
  const bool created = !registered.contains(registration.name);
  registered[registration.name] = registration;
  return created;
}

base::Status FakeServiceRegistry::Delete(std::string_view name) {
  calls.push_back("delete " + std::string(name));
  // A scripted failure wins over the check for an unknown name and leaves the registration in
  // place.
  if (auto it = failing.find(name); it != failing.end()) return base::Fail(it->second);
  auto it = registered.find(name);
  if (it == registered.end()) return base::Fail(base::Error(platform::kErrServiceDoesNotExist));
  registered.erase(it);
  return {};
}

base::Status FakeProcessTable::End(uint32_t pid, base::Duration) {
  ended.push_back(pid);
  std::erase_if(running, [&](const platform::RunningProcess& p) { return p.pid == pid; });
  return {};
}

base::Result<std::string> FakeAccountInfo::Documents(std::string_view) {
  if (!documents) return base::Fail(base::Error("no Documents folder"));
  return *documents;
}

}  // namespace pelmor::testing
