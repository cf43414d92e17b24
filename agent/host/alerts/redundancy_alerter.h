// Watches replication redundancy: how many peers still hold a copy of the household's data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/model/cluster.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// A replicated node settles for this long after its first quorate reading before a reduced
// state counts: peers connect one by one after a start.
inline constexpr base::Duration kRedundancyConvergeFor = std::chrono::seconds(300);

enum class Redundancy { kFull = 0, kReduced = 1, kAlone = 2 };

class redundancyAlerter {
 public:
  redundancyAlerter(notify::Notifier* n, std::string node, int64_t peers, base::Logf logf)
      : n_(n), node_(std::move(node)), peers_(peers), logf_(std::move(logf)) {}

  // Once per tick with the tick's replication state.
  void observe(const base::Context& ctx, const model::Cluster& cl, base::Time now);

  Redundancy classify(const model::Cluster& cl) const;
  notify::Alert alertFor(Redundancy state, const model::Cluster& cl) const;

 private:
  notify::Notifier* const n_;
  const std::string node_;
  const int64_t peers_;
  const base::Logf logf_;
  base::Time start_{};
  bool armed_ = false;
};

// The alerter for this configuration: none on a diskless node or one without peers.
std::unique_ptr<redundancyAlerter> newRedundancyAlerter(const Config& cfg, notify::Notifier* n,
                                                        base::Logf logf);

}  // namespace pelmor::host
