/*
 * Answers the same questions on Windows through Win32 calls, the registry, a PowerShell query and
 * the nic code's Windows inventory. The factories at the end build the reader, either with a given
 * runner and registry or with the system's own. One inventory serves every network question, so
 * when Gather asks for the ARP answer beside the others, the calls meet in the same object.
 * Unreadable values become false, zero or empty text.
 */
#include <cstdlib>
#include <filesystem>

#include "agent/nic/fingerprint.h"
#include "agent/nic/inventory.h"
#include "agent/nic/selection.h"
#include "agent/nic/windows_commands.h"
#include "agent/nic/windows_inventory.h"
#include "agent/reportcard/w32time.h"
#include "agent/reportcard/windows_host_reader.h"
#include "base/strings.h"
#include "base/win32.h"
#include "base/win32_elevation.h"

namespace pelmor::reportcard {
namespace {

// The capability code of the hypervisor's presence; mingw-w64 declares the call, but binding it
// by name keeps WinHvPlatform.dll, which Windows has only with the feature on, out of the
// program's imports.
constexpr UINT32 kCapabilityHypervisorPresent = 0;
using WHvGetCapabilityFn = HRESULT WINAPI(UINT32 code, VOID* buffer, UINT32 size, UINT32* written);
base::win32::SystemFunction<WHvGetCapabilityFn> whvGetCapability(L"WinHvPlatform.dll",
                                                                 "WHvGetCapability");

// A variable set to the empty string counts as unset, so the default path applies.
std::string envOr(const std::string& name, const std::string& otherwise) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// The path itself or its nearest parent that exists: a data folder is measured before it is made.
std::filesystem::path nearestExisting(const std::string& path) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::path(base::win32::Wide(path));
  // With only D:\a present, D:\a\b\c is cut to D:\a\b and then D:\a. A root is its own parent,
  // which ends the loop when the drive itself is missing. The error code form keeps exists from
  // throwing, and a failed lookup counts as missing.
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
  }
  return at;
}

// Holds the options, the runner and the inventory for its whole life, but only points at the
// registry, which must therefore outlive it.
class windowsHostReader final : public HostReader {
 public:
  windowsHostReader(HostOptions options, std::shared_ptr<base::CommandRunner> runner,
                    registry::Registry& registry)
      : options_(std::move(options)),
        runner_(runner ? std::move(runner) : std::make_shared<base::OsCommandRunner>()),
        registry_(&registry),
        inventory_(registry) {}

  const PlatformTexts& Texts() override { return WindowsTexts(); }

  Places Paths() override {
    // DATA_DISK and STATE_DISK each replace a whole image path. Otherwise a data folder of D:\p
    // gives D:\p\state\data.img.
    const std::string state = options_.data_folder + "\\state\\";
    return {.data_folder = options_.data_folder,
            .data_disk = envOr("DATA_DISK", state + "data.img"),
            .state_disk = envOr("STATE_DISK", state + "state.img")};
  }

  std::string Getenv(const std::string& name) override { return envOr(name, ""); }

  bool Exists(const std::string& path) override {
    // A folder has attributes too, so it counts as existing just as a file does.
    return ::GetFileAttributesW(base::win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool Elevated() override { return base::win32::ProcessElevated(); }
  // Asks the processor directly, with no file or command in between.
  bool CPUAES() override { return __builtin_cpu_supports("aes"); }

  HypervisorState Hypervisor(const base::Context& ctx) override {
    // The direct call comes first, so PowerShell is started only when no running hypervisor was
    // found. That query is the slow part and takes the caller's context.
    if (HypervisorPresent()) return {.running = true};
    base::RunResult state = runner_->Run(
        ctx, nic::powershellArgv(std::string("(Get-WindowsOptionalFeature -Online -FeatureName ") +
                                 kHypervisorFeature + ").State"));
    // The output ends in a line break, so it is trimmed before the comparison. A failed command
    // reads as not pending, whatever it printed.
    return {.pending = state.status && base::TrimSpace(state.output) == "Enabled"};
  }

  bool TAP() override { return nic::Inventory(inventory_).TapInstalled(); }
  // Windows 10 and 11 resolve .local names themselves.
  bool MDNS() override { return true; }

  int64_t MemTotalMB() override {
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return static_cast<int64_t>(status.ullTotalPhys >> 20);
  }

  int64_t DiskFreeMB(const std::string& path) override {
    if (path.empty()) return 0;
    ULARGE_INTEGER free{};
    // The first result is the space open to this user, which a disk quota can make smaller than
    // the volume's free space. The folder may not exist yet, so its nearest existing parent is
    // asked.
    if (!::GetDiskFreeSpaceExW(nearestExisting(path).c_str(), &free, nullptr, nullptr)) return 0;
    return static_cast<int64_t>(free.QuadPart >> 20);
  }

  nic::Selection Choose(const base::Context& ctx, const std::string& named) override {
    return nic::Choose(ctx, nic::Inventory(inventory_), named, "");
  }
  uint64_t Speed(const std::string& dev) override { return nic::Inventory(inventory_).Speed(dev); }
  bool Leased(const std::string& dev) override { return nic::Inventory(inventory_).Leased(dev); }
  std::string HostCIDR(const std::string& dev) override {
    return nic::HostCIDR(nic::Inventory(inventory_), dev);
  }

  // Windows picks the interface that reaches the address itself.
  bool AddressAnswers(const base::Context& ctx, const std::string& cidr) override {
    const std::optional<nic::IPv4Prefix> target = nic::ParseIPv4Prefix(cidr);
    // A text that is not an IPv4 prefix answers false without a request being sent. Otherwise any
    // hardware address that comes back means the address is taken.
    return target && !inventory_.NeighbourMAC(ctx, nic::Adapter{}, target->addr).empty();
  }

  std::string NTPSynced(const base::Context&) override {
    // The answer comes from how the time service is configured, not from a measurement of the
    // clock. A value that cannot be read gives "", which keeps unknown apart from "no".
    base::Result<registry::RegistryValue> type =
        registry_->Read(registry::RegistryRoot::kLocalMachine, kW32TimeParameters, "Type");
    return type ? internal::w32timeSynced(type->text) : "";
  }

  // None: the disks of a Windows PC are not read.
  base::Result<std::vector<std::string>> DataDisks(const std::string&) override {
    // An empty list is a success, so callers see no disks rather than an error.
    return std::vector<std::string>{};
  }

  // Never asked, since no data disk is listed: answered as a disk without a report.
  SMARTRun RunSMART(const base::Context&, const std::string& device) override {
    return {
        .output = "",
        .status = base::Fail(base::Errorf("{} is not a data disk: Windows lists none", device))};
  }

 private:
  HostOptions options_;
  std::shared_ptr<base::CommandRunner> runner_;
  // Borrowed from the caller and also given to inventory_, so both read the same registry.
  registry::Registry* registry_;
  nic::WindowsInventory inventory_;
};

}  // namespace

bool HypervisorPresent() {
  WHvGetCapabilityFn* call = whvGetCapability.get();
  // Without the library or the function there is nothing to call, and that counts as no
  // hypervisor.
  if (call == nullptr) return false;
  UINT32 present = 0;
  UINT32 written = 0;
  // The value counts only after the call itself succeeded. A feature that is turned on but waits
  // for a restart is told apart by the reader's Hypervisor, not here.
  return call(kCapabilityHypervisorPresent, &present, sizeof present, &written) == S_OK &&
         present != 0;
}

// The runner is shared and may be null; the registry is taken by reference and must outlive the
// returned reader.
std::unique_ptr<HostReader> WindowsHost(HostOptions options,
                                        std::shared_ptr<base::CommandRunner> runner,
                                        registry::Registry& registry) {
  return std::make_unique<windowsHostReader>(std::move(options), std::move(runner), registry);
}

std::unique_ptr<HostReader> ThisHost(HostOptions options) {
  // The null runner makes the reader run real commands, against the machine's own registry.
  return WindowsHost(std::move(options), nullptr, registry::SystemRegistry());
}

}  // namespace pelmor::reportcard
