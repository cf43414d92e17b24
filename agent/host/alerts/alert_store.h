// The alert store: the durable record of this machine's alerts, the Notifier every raiser uses.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/api/directive.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// Trimming always keeps this many newest records.
inline constexpr std::size_t kAlertStoreCap = 200;

// Records every alert that is news (repeats of an open condition and resolutions of conditions
// that are not open are dropped), writes alerts.json whole after each change and forwards what
// it recorded to the push notifier. Thread-safe: raisers call it from many tasks.
class AlertStore final : public notify::Notifier {
 public:
  // `inner` is the push notifier, or null when none is configured; it must outlive the store.
  // Records carry the clock's time in `zone`, the machine's local zone (tz::LoadLocal, or the
  // zone TZ names), as Go's time.Now shows it.
  AlertStore(std::string path, notify::Notifier* inner, base::Logf logf,
             base::Clock& clock = base::RealClock(), tz::Location zone = tz::UTC());

  // Records `a` when it is news and forwards it. The result is the push notifier's; a failure
  // to write the file is logged, never returned.
  base::Status Notify(const base::Context& ctx, const notify::Alert& a) override;

  // Marks the record named by (key, at) dismissed; `at` matches the same instant in any zone.
  // False when there is no such record; the error is the file's write error.
  base::Result<bool> dismiss(const std::string& key, base::Time at);
  // The newest record of `key`.
  std::optional<notify::Record> latest(const std::string& key);
  // A copy of the record and its generation, which grows by one with every change.
  std::pair<std::vector<notify::Record>, std::int64_t> snapshot();

 private:
  void loadLocked();
  void trimLocked();
  base::Status writeLocked();

  const std::string path_;
  notify::Notifier* const inner_;
  const base::Logf logf_;
  base::Clock& clock_;
  const tz::Location zone_;

  std::mutex mu_;
  std::vector<notify::Record> recs_;  // oldest first
  bool loaded_ = false;
  std::int64_t gen_ = 0;
};

// Reads a record file without a store; a read error comes back unchanged (IsNotExist for a
// missing file), a parse error as "<path>: <error>".
base::Result<std::vector<notify::Record>> ReadAlerts(const std::string& path);

// How the record reaches the guest's dashboard; the guest client offers it.
class AlertsGuest {
 public:
  virtual ~AlertsGuest() = default;
  virtual base::Status DashboardAlerts(const base::Context& ctx,
                                       const std::vector<notify::Record>& records) = 0;
  virtual bool SupportsDashboardAlerts() = 0;
};

// Copies the record to the guest when its generation differs from `*pushed` (the loop starts it
// at -1, so the first tick after a start always copies). Nothing unless `n` is the alert store.
void pushAlerts(const base::Context& ctx, AlertsGuest* r, notify::Notifier* n, std::int64_t* pushed,
                const base::Logf& logf);

// The alert-dismiss directive; its payload is api::AlertDismiss.
api::DirectiveOutcome applyAlertDismiss(const api::Directive& d, notify::Notifier* n);

}  // namespace pelmor::host
