// Watches the nightly update run: a failed run, or none for two days, tells the household that
// this machine has stopped receiving fixes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/host/core/config.h"
#include "agent/selfupdate/layout.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kUpdateCheckEvery = std::chrono::hours(1);
inline constexpr base::Duration kUpdateStaleAfter = std::chrono::hours(48);

class updateAlerter {
 public:
  // The last run's verdict, none when no run has left one.
  using ResultReader = std::function<std::optional<selfupdate::Result>()>;

  updateAlerter(notify::Notifier* n, std::string node, ResultReader read, base::Logf logf,
                base::Clock& clock, tz::Location zone)
      : n_(n),
        node_(std::move(node)),
        read_(std::move(read)),
        logf_(std::move(logf)),
        clock_(clock),
        zone_(std::move(zone)),
        start_(clock.Now()) {}

  void observe(const base::Context& ctx);
  // The failing alert with `reason`, or the resolution when there is none.
  notify::Alert alertFor(std::optional<std::string> reason) const;

 private:
  notify::Notifier* const n_;
  const std::string node_;
  const ResultReader read_;
  const base::Logf logf_;
  base::Clock& clock_;
  const tz::Location zone_;
  const base::Time start_;
};

// The update watcher: one look at once, then one an hour, until `ctx` ends.
void watchUpdates(const Config& cfg, const base::Context& ctx, notify::Notifier* n,
                  const base::Logf& logf, base::Clock& clock = base::RealClock());

}  // namespace pelmor::host
