// The report card's questions answered on Linux: root, /proc/cpuinfo, KVM, /dev/net/tun,
// nsswitch.conf, sysinfo, statvfs, rtnetlink and ARP through host networking's inventory,
// adjtimex, sysfs block devices, and Debian's smartctl.
#pragma once

#include <memory>
#include <string>

#include "agent/reportcard/host_reader.h"
#include "base/runner.h"

namespace pelmor::reportcard {

class LinuxHostReader final : public HostReader {
 public:
  // `runner` runs smartctl; the machine's own when null.
  explicit LinuxHostReader(HostOptions options, std::shared_ptr<base::CommandRunner> runner = {});

  const PlatformTexts& Texts() override { return LinuxTexts(); }
  Places Paths() override;
  std::string Getenv(const std::string& name) override;
  bool Exists(const std::string& path) override;
  bool Elevated() override;
  bool CPUAES() override;
  HypervisorState Hypervisor(const base::Context& ctx) override;
  bool TAP() override;
  bool MDNS() override;
  int64_t MemTotalMB() override;
  int64_t DiskFreeMB(const std::string& path) override;
  nic::Selection Choose(const base::Context& ctx, const std::string& named) override;
  uint64_t Speed(const std::string& dev) override;
  bool Leased(const std::string& dev) override;
  std::string HostCIDR(const std::string& dev) override;
  bool AddressAnswers(const base::Context& ctx, const std::string& cidr) override;
  std::string NTPSynced(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> DataDisks(const std::string& folder) override;
  SMARTRun RunSMART(const base::Context& ctx, const std::string& device) override;

 private:
  HostOptions options_;
  std::shared_ptr<base::CommandRunner> runner_;
};

// Debian's smartctl, which smartmontools installs.
inline constexpr char kSmartctl[] = "/usr/sbin/smartctl";

}  // namespace pelmor::reportcard
