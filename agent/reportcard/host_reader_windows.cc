#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "agent/reportcard/host_reader.h"
#include "agent/reportcard/w32time.h"
#include "base/registry/registry.h"
#include "base/win32.h"
#include "base/win32_elevation.h"
#include "base/windows_pending.h"

namespace pelmor::reportcard {
namespace {

std::string envOr(const std::string& name, const std::string& otherwise) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// The path itself or its nearest parent that exists: a data folder is measured before it is made.
std::filesystem::path nearestExisting(const std::string& path) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::path(base::win32::Wide(path));
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
  }
  return at;
}

// The answers Windows' own calls give (memory, free space, elevation, the time service); the
// hypervisor platform, the TAP driver, the IP Helper's adapters and the disks are read by the
// later Windows layers, and until then read as "cannot be answered".
class windowsHostReader final : public HostReader {
 public:
  explicit windowsHostReader(HostOptions options) : options_(std::move(options)) {}

  const PlatformTexts& Texts() override { return WindowsTexts(); }

  Places Paths() override {
    const std::string state = options_.data_folder + "\\state\\";
    return {.data_folder = options_.data_folder,
            .data_disk = envOr("DATA_DISK", state + "data.img"),
            .state_disk = envOr("STATE_DISK", state + "state.img")};
  }

  std::string Getenv(const std::string& name) override { return envOr(name, ""); }

  bool Exists(const std::string& path) override {
    return ::GetFileAttributesW(base::win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool Elevated() override { return base::win32::ProcessElevated(); }

  bool CPUAES() override { return __builtin_cpu_supports("aes"); }
  HypervisorState Hypervisor(const base::Context&) override { return {}; }
  bool TAP() override { return false; }
  bool MDNS() override { return false; }

  int64_t MemTotalMB() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return static_cast<int64_t>(status.ullTotalPhys >> 20);
  }

  int64_t DiskFreeMB(const std::string& path) override {
    if (path.empty()) return 0;
    ULARGE_INTEGER free{};
    if (!::GetDiskFreeSpaceExW(nearestExisting(path).c_str(), &free, nullptr, nullptr)) return 0;
    return static_cast<int64_t>(free.QuadPart >> 20);
  }

  nic::Selection Choose(const base::Context&, const std::string& named) override {
    nic::Selection none;
    none.override = !named.empty();
    none.err = base::NotBuiltForWindows("choose the household network's device");
    return none;
  }
  uint64_t Speed(const std::string&) override { return 0; }
  bool Leased(const std::string&) override { return false; }
  std::string HostCIDR(const std::string&) override { return ""; }
  bool AddressAnswers(const base::Context&, const std::string&) override { return false; }

  std::string NTPSynced(const base::Context&) override {
    base::Result<registry::RegistryValue> type = registry::SystemRegistry().Read(
        registry::RegistryRoot::kLocalMachine,
        "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters", "Type");
    return type ? internal::w32timeSynced(type->text) : "";
  }

  base::Result<std::vector<std::string>> DataDisks(const std::string& folder) override {
    return base::Fail(base::NotBuiltForWindows("the disks under " + folder));
  }

  SMARTRun RunSMART(const base::Context&, const std::string& device) override {
    return {.output = "", .status = base::Fail(base::NotBuiltForWindows("smartctl " + device))};
  }

 private:
  HostOptions options_;
};

}  // namespace

std::unique_ptr<HostReader> ThisHost(HostOptions options) {
  return std::make_unique<windowsHostReader>(std::move(options));
}

}  // namespace pelmor::reportcard
