// Two small advisories for the household. The service-address watch remembers the flock's service
// address in `address-seen` and raises "address-moved" when it changes, naming the remote-access
// tool whose route must be set again. The fast-NIC advice tells, once per start, when the bridge's
// member is faster than the bridge setup lets it run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "agent/host/core/status_reader.h"
#include "agent/nic/offload.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// Where the household reads how to set up remote access again.
inline constexpr char kRemoteAccessDocs[] = "https://pelmor.org/help/remote-access";

// Whether the service of a remote-access tool runs, by its name on this system.
using ServiceRunning = std::function<bool(const std::string& service)>;

// A remote-access tool the alert names: its name, its Linux unit and its Windows service.
struct RemoteTool {
  const char* name;
  const char* unit;
  const char* service;
};
// The tool's service as this system names it (address_watch_linux.cc, address_watch_windows.cc).
std::string serviceOf(const RemoteTool& tool);

class addressWatch {
 public:
  addressWatch(std::string path, ServiceRunning running)
      : path_(std::move(path)), running_(std::move(running)) {}

  // One pass with the guest's service address as the pass read it.
  void tick(const base::Context& ctx, const VipAnswer& vip, notify::Notifier* n,
            const base::Logf& logf);

 private:
  std::string path_;
  ServiceRunning running_;
  std::string last_;
  bool loaded_ = false;
};

notify::Alert addressMoved(const std::string& was, const std::string& now, const std::string& tool);
// The tool's service runs on this machine: on Linux a process of the unit's name, on Windows a
// service the service manager answers for and that is not stopped.
bool serviceRunning(const std::string& service);

// Whether the offload record says the bridge build turned the member's checksum offload off.
bool checksumTurnedOff(const nic::Offload& record);
// How to put the member's checksum offload back on, and back off when the network does not take
// it: in PowerShell on Windows (the member by its name), with ethtool on Linux (by device).
std::string windowsChecksumAdvice(const std::string& member);
std::string linuxChecksumAdvice(const std::string& member_dev, const std::string& bridge_dev);
// The fast-NIC alert for the member, its speed, whether its checksum offload was turned off and
// this platform's advice, and whether to raise it.
std::pair<notify::Alert, bool> fastNICAlert(const std::string& member, uint64_t bits_per_second,
                                            bool checksum_off, const std::string& advice);

}  // namespace pelmor::host
