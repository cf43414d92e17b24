// A relay on the control channel between the host agent and a real guest, for end-to-end tests
// that report where a step's time goes: it passes every frame through unchanged and times each
// request from the host's send to the guest's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/guestfirmware/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/listener.h"
#include "base/task_group.h"

namespace pelmor::testing {

// One answered request as the relay saw it.
struct TappedCall {
  std::string verb;
  std::chrono::steady_clock::time_point sent;
  base::Duration took{};
  std::string error;
};

class ChannelTap {
 public:
  // Relays connections at `host_path` to the guest's socket at GuestPath(host_path). The relay
  // listens once the guest's socket appears (QEMU makes it at launch, after the host removed any
  // stale one at `host_path`), within `within`; a relaunched machine is not followed.
  ChannelTap(std::string host_path, base::Duration within);
  ~ChannelTap();

  static std::string GuestPath(const std::string& host_path) { return host_path + ".guest"; }
  // Writes `folder`/qemu-tapped, which runs `qemu` with the control socket's character device at
  // GuestPath(`host_path`) instead; answers its path.
  static base::Result<std::string> WrapQemu(const std::string& qemu, const std::string& folder,
                                            const std::string& host_path);

  // The calls answered so far, in the order of their answers.
  std::vector<TappedCall> Answered();

 private:
  void Listen();
  void Relay(std::shared_ptr<guestfirmware::Stream> host);
  void Pump(guestfirmware::Stream& from, guestfirmware::Stream& to, uint64_t connection,
            bool requests);

  std::string host_path_;
  base::Duration within_;
  base::Listener listener_;
  std::mutex mu_;
  // Per connection and request id: the verb and when the host sent it.
  std::map<std::pair<uint64_t, uint64_t>,
           std::pair<std::string, std::chrono::steady_clock::time_point>>
      pending_;
  std::vector<TappedCall> answered_;
  std::vector<std::shared_ptr<guestfirmware::Stream>> streams_;
  uint64_t connections_ = 0;
  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks_;  // last: joined before the members above go
};

// The calls sent from `from` on, summed per verb in the order each verb was first sent: how many,
// their total and their longest, one "verb ×n total ms (longest ms)" line each.
std::vector<std::string> TimePerVerb(const std::vector<TappedCall>& calls,
                                     std::chrono::steady_clock::time_point from);

}  // namespace pelmor::testing
