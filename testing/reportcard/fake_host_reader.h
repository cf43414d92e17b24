// The report card's facts as plain fields: each question answers from its field, the disk-health
// tool from a table of answers by device, and any blocking question can be held until its context
// ends (a reader that never answers in time).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/reportcard/host_reader.h"

namespace pelmor::testing {

class FakeHostReader final : public reportcard::HostReader {
 public:
  const reportcard::PlatformTexts* texts = &reportcard::WindowsTexts();
  reportcard::Places places{.data_folder = "C:\\ProgramData",
                            .data_disk = "C:\\ProgramData\\pelmor\\state\\data.img",
                            .state_disk = "C:\\ProgramData\\pelmor\\state\\state.img"};
  std::map<std::string, std::string> env;
  std::vector<std::string> existing;  // paths that exist
  bool elevated = true;
  bool cpu_aes = true;
  reportcard::HypervisorState hypervisor{.running = true};
  bool tap = true;
  bool mdns = true;
  int64_t mem_total_mb = 16384;
  std::map<std::string, int64_t> disk_free_mb;  // by path; others read 0
  nic::Selection selection = [] {
    nic::Selection wired;
    wired.dev = "Ethernet";
    return wired;
  }();
  uint64_t speed = 1'000'000'000;
  bool leased = true;
  std::string host_cidr = "192.168.1.20/24";
  std::vector<std::string> answering;  // addresses (CIDR form) that answer ARP
  std::string ntp_synced = "yes";
  base::Result<std::vector<std::string>> data_disks = std::vector<std::string>{};
  std::map<std::string, reportcard::SMARTRun> smart;  // by device; others fail to start
  // Questions held until their context ends, then answered from the fields anyway: by name,
  // "Hypervisor", "AddressAnswers", "NTPSynced" or "RunSMART".
  std::vector<std::string> held;

  // The questions asked, in order, by name (with the argument, as "DiskFreeMB C:\ProgramData").
  std::vector<std::string> Asked() const;

  const reportcard::PlatformTexts& Texts() override { return *texts; }
  reportcard::Places Paths() override { return places; }
  std::string Getenv(const std::string& name) override;
  bool Exists(const std::string& path) override;
  bool Elevated() override { return elevated; }
  bool CPUAES() override { return cpu_aes; }
  reportcard::HypervisorState Hypervisor(const base::Context& ctx) override;
  bool TAP() override { return tap; }
  bool MDNS() override { return mdns; }
  int64_t MemTotalMB() override { return mem_total_mb; }
  int64_t DiskFreeMB(const std::string& path) override;
  nic::Selection Choose(const base::Context& ctx, const std::string& named) override;
  uint64_t Speed(const std::string& dev) override;
  bool Leased(const std::string& dev) override;
  std::string HostCIDR(const std::string& dev) override;
  bool AddressAnswers(const base::Context& ctx, const std::string& cidr) override;
  std::string NTPSynced(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> DataDisks(const std::string& folder) override;
  reportcard::SMARTRun RunSMART(const base::Context& ctx, const std::string& device) override;

 private:
  void ask(std::string question);
  // Waits for the context's end when `name` is held.
  void maybeHold(const base::Context& ctx, const std::string& name);

  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

}  // namespace pelmor::testing
