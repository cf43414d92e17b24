// The host-link deadman: when the host agent has been silent past this node's deadline, reboot
// the guest so that it recovers or fails over, but only when that cannot drop the replicated
// volume's quorum, and from the second reboot of an episode on at most once every two hours.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/guestagent/deadman/episode.h"
#include "agent/guestagent/deadman/gate.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::deadman {

// The replicated resource as this node sees it.
struct Fabric {
  int64_t peers = 0;      // its connections
  int64_t connected = 0;  // those connected
  bool quorate = false;
};

inline constexpr base::Duration kDefaultTick = std::chrono::seconds(15);
inline constexpr base::Duration kRebootSpacing = std::chrono::hours(2);

class Monitor {
 public:
  std::string Node;
  base::Duration Base{};
  base::Duration Window{};
  base::Duration Tick{};            // 0: kDefaultTick
  std::function<base::Time()> Now;  // none: the system clock
  std::function<base::Result<deadman::Fabric>(const base::Context&)> Fabric;  // none: no peers
  std::function<base::Status(const base::Context&)> Reboot;                   // none: nothing
  base::Logf Logf;
  StateStore* State = nullptr;              // none: in memory only
  deadman::Gate* Gate = nullptr;            // none: not published
  std::function<base::Time()> LastContact;  // none: the own stamp; zero: unknown

  // Evaluates every tick until `ctx` ends, then returns its error.
  base::Status Run(const base::Context& ctx);
  // A contact now, for a monitor without LastContact.
  void Contact();

  // One evaluation at `now` of `episode`; `in_episode` follows it. Returns the new episode.
  Episode evaluate(const base::Context& ctx, base::Time now, Episode episode, bool& in_episode);

 private:
  base::Time now() const;
  base::Time lastContact();

  std::mutex mutex_;
  base::Time contact_ = base::kZeroTime;
};

// Whether rebooting keeps quorum: no peers, no quorum to lose, or the peers seen connected are a
// majority of the whole without this node.
bool quorumSafe(const deadman::Fabric& fabric);

}  // namespace pelmor::deadman
