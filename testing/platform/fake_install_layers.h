// Fakes of the install's platform layers: registrations held in a map, a process table of
// listed programs, and an installing user with a Documents folder of the test's choosing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/account_info.h"
#include "agent/platform/process_table.h"
#include "agent/platform/service_registry.h"

namespace pelmor::testing {

class FakeServiceRegistry final : public platform::ServiceRegistry {
 public:
  base::Result<bool> CreateOrUpdate(const platform::ServiceRegistration& registration) override;
  base::Status Delete(std::string_view name) override;

  std::map<std::string, platform::ServiceRegistration, std::less<>> registered;
  // Names whose creation or deletion fails with this error.
  std::map<std::string, base::Error, std::less<>> failing;
  std::vector<std::string> calls;
};

class FakeProcessTable final : public platform::ProcessTable {
 public:
  base::Result<std::vector<platform::RunningProcess>> List() override { return running; }
  base::Status End(uint32_t pid, base::Duration bound) override;

  std::vector<platform::RunningProcess> running;
  std::vector<uint32_t> ended;
};

class FakeAccountInfo final : public platform::AccountInfo {
 public:
  std::string InstallUser() override { return user; }
  base::Result<std::string> Documents(std::string_view) override;

  std::string user;
  std::optional<std::string> documents;
};

}  // namespace pelmor::testing
