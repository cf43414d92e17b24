// The guest's system link follows the carrier of the bridge's household member: down with it, so
// that the PC sees the whole bridge down rather than a bridge kept up by the guest's side alone;
// up again when the carrier returns, with an immediate lease renewal and the guest announcing
// itself so that switches learn its addresses again.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/nic/inventory.h"
#include "agent/nic/spec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

using SetLink = std::function<base::Status(const base::Context&, bool up)>;

// One per run of the observe loop.
class linkMirror {
 public:
  // Sets the link to follow the member (empty: the bridge has none); true when the link has just
  // come back up.
  bool tick(const base::Context& ctx, const std::string& member, bool carrier, const SetLink& set,
            const base::Logf& logf);

 private:
  std::optional<bool> set_;  // the state last set in this run
  bool failing_ = false;     // the last attempt failed and was logged
};

// What the mirror reaches on this machine.
struct MirrorDeps {
  std::function<nic::MemberInfo(const std::string& bridge)> member;
  SetLink set_link;  // the guest's system link
  std::function<base::Status(const base::Context&)> announce;
  std::function<void()> ask_now;  // the lease renews at once; none without a leaser
};

// One mirror step for the network in force; nothing unless the guest is bridged.
void mirrorLink(const std::optional<nic::Spec>& spec, const base::Context& ctx, linkMirror& m,
                const MirrorDeps& deps, const base::Logf& logf);

// The run's mirror, shared by the observe loop's network check and the task that waits on the
// host's interface changes. A change is followed on that task at once: a pass of the loop can
// take seconds on a busy guest, and a carrier loss must reach the guest within one. Between runs
// of the loop nothing is followed; the next run's first network check sets the link afresh.
class mirrorKeeper {
 public:
  // A fresh mirror for a run of the observe loop.
  void start();
  // That run has ended.
  void stop();
  // One mirror step, one at a time; nothing between runs or once `ctx` has ended.
  void follow(const std::optional<nic::Spec>& spec, const base::Context& ctx,
              const MirrorDeps& deps, const base::Logf& logf);

 private:
  std::mutex mu_;
  std::optional<linkMirror> m_;  // during a run of the loop
};

}  // namespace pelmor::host
