// The report card's questions answered on Windows: the token's elevation, CPUID, the hypervisor
// platform (WHvGetCapability, bound on first use from WinHvPlatform.dll) and its optional feature
// through PowerShell, GlobalMemoryStatusEx, GetDiskFreeSpaceExW, the IP Helper's adapters and
// SendARP through host networking's inventory, and the time service's configured source in the
// registry. Windows lists no data disks.
#pragma once

#include <memory>
#include <string>

#include "agent/reportcard/host_reader.h"
#include "base/registry/registry.h"
#include "base/runner.h"

namespace pelmor::reportcard {

// The hypervisor platform's optional feature, as PowerShell names it.
inline constexpr char kHypervisorFeature[] = "HypervisorPlatform";
// The time service's parameters under HKEY_LOCAL_MACHINE.
inline constexpr char kW32TimeParameters[] =
    "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";

// The reader of this PC; `runner` runs PowerShell (the machine's own when null), and `registry`
// outlives the reader.
std::unique_ptr<HostReader> WindowsHost(HostOptions options,
                                        std::shared_ptr<base::CommandRunner> runner,
                                        registry::Registry& registry);
// WHvGetCapability's answer for the hypervisor's presence; false without the library.
bool HypervisorPresent();

}  // namespace pelmor::reportcard
