// What the report card and the live checks read from the machine, one question each, so that the
// rules above stay the same on every platform and in tests. A question that cannot be answered
// reads false, zero or empty: the rows say what follows from that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/nic/selection.h"
#include "agent/reportcard/platform_texts.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::reportcard {

// The platform's hypervisor, as far as the VM's acceleration goes.
struct HypervisorState {
  bool running = false;  // it can accelerate the VM now
  bool pending = false;  // it is turned on and starts at the next restart
};

// One run of the disk-health tool: its standard output and how it ended.
struct SMARTRun {
  std::string output = {};
  base::Status status = {};
};

// Where this install keeps its files.
struct Places {
  std::string data_folder =
      {};  // measured for free space (its nearest existing parent before it exists)
  std::string data_disk =
      {};  // the data volume's image, kept from an earlier install when it exists
  std::string state_disk = {};  // the VM disk
};

class HostReader {
 public:
  virtual ~HostReader() = default;

  // The words this platform's rows use for its own things.
  virtual const PlatformTexts& Texts() = 0;
  virtual Places Paths() = 0;
  virtual std::string Getenv(const std::string& name) = 0;
  virtual bool Exists(const std::string& path) = 0;

  // The process may register services and build bridges.
  virtual bool Elevated() = 0;
  // The processor has AES instructions.
  virtual bool CPUAES() = 0;
  virtual HypervisorState Hypervisor(const base::Context& ctx) = 0;
  // The guest's TAP adapter can be made.
  virtual bool TAP() = 0;
  // The machine resolves .local names.
  virtual bool MDNS() = 0;
  // Total physical memory in MiB.
  virtual int64_t MemTotalMB() = 0;
  // Free MiB for this process on the volume holding `path`; 0 only when unreadable.
  virtual int64_t DiskFreeMB(const std::string& path) = 0;

  // The household network's device, with `named` (PELMOR_NIC) as the override.
  virtual nic::Selection Choose(const base::Context& ctx, const std::string& named) = 0;
  // Link speed in bits per second.
  virtual uint64_t Speed(const std::string& dev) = 0;
  // The device holds a DHCP lease.
  virtual bool Leased(const std::string& dev) = 0;
  // The machine's own IPv4 address with prefix on the device.
  virtual std::string HostCIDR(const std::string& dev) = 0;
  // Something on the LAN answers ARP for the address (CIDR form); IPv4 only.
  virtual bool AddressAnswers(const base::Context& ctx, const std::string& cidr) = 0;

  // "yes" when the clock follows a time server, "no" when it does not, "" when unreadable.
  virtual std::string NTPSynced(const base::Context& ctx) = 0;
  // The whole disks under the file system that holds `folder`.
  virtual base::Result<std::vector<std::string>> DataDisks(const std::string& folder) = 0;
  // The disk-health tool's JSON report of one device.
  virtual SMARTRun RunSMART(const base::Context& ctx, const std::string& device) = 0;
};

// How the reader of this machine is set up.
struct HostOptions {
  // The install's data folder: its volume's free space and disks, and the images under it.
  std::string data_folder;
};

// The reader of the machine this runs on.
std::unique_ptr<HostReader> ThisHost(HostOptions options = {});

}  // namespace pelmor::reportcard
