/*
 * Supplies the Linux side of the services: which programs they run, how they are controlled and
 * how a process acts as one. connectServices opens the install's unit tree and wraps it, together
 * with a control that reads it, in installServices. That control and the host from thisServiceHost
 * share one run folder.
 */
#include "agent/host/service/services.h"
#include "agent/host/service/unit_tree.h"
#include "agent/host/service/warden.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/linux_service_registry.h"

namespace pelmor::host {
namespace {

// The service control together with the units it reads.
class installServices final : public platform::ServiceControl {
 public:
  installServices(std::unique_ptr<platform::CgroupUnitRunner> units, const DataFolder& folder)
      : units_(std::move(units)),
        control_(serviceRunFolder(folder), *units_, hostServicePrograms(folder)) {}
  base::Result<std::unique_ptr<platform::Service>> Open(std::string_view name,
                                                        platform::ServiceAccess access) override {
    return control_.Open(name, access);
  }
  base::Status EndProcess(uint32_t pid) override { return control_.EndProcess(pid); }

 private:
  // Must stay declared before control_, which is built from a reference to *units_: members are
  // constructed in this order and destroyed in reverse, so the units outlive the control.
  std::unique_ptr<platform::CgroupUnitRunner> units_;
  platform::LinuxServiceControl control_;
};

}  // namespace

platform::LinuxServiceControl::Programs hostServicePrograms(const DataFolder& folder) {
  // Once an install has registered services, only what it registered exists; a data folder
  // without registrations was laid down by hand and runs the layout's programs.
  base::Result<platform::LinuxServiceControl::Programs> registered =
      platform::RegisteredServices(folder.Under({"services"}));
  // Registrations replace the defaults as a whole; the two sets are never merged.
  if (registered) return std::move(*registered);
  const WardenPrograms programs = installedPrograms(folder);
  return {
      {std::string(kAgentService), {.argv = {programs.agent, "run"}, .reports_status = true}},
      {std::string(kWardenService), {.argv = {programs.warden, "-warden"}, .reports_status = true}},
  };
}

base::Result<std::unique_ptr<platform::ServiceControl>> connectServices(const DataFolder& folder) {
  auto units = platform::CgroupUnitRunner::Open(unitTree(folder));
  // Without the unit tree there is no control at all, and the caller gets the reason as it came.
  if (!units) return base::Fail(units.error());
  return std::make_unique<installServices>(std::move(*units), folder);
}

std::unique_ptr<platform::ServiceHost> thisServiceHost(const DataFolder& folder) {
  // The same folder that installServices gives its control: if the two differed, the control would
  // look for status files where the host does not put them.
  return std::make_unique<platform::LinuxServiceHost>(serviceRunFolder(folder));
}

}  // namespace pelmor::host
