// Watches whether the machine's clock keeps time with a time server.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kClockReadEvery = std::chrono::seconds(300);
inline constexpr base::Duration kClockUnsyncedFor = std::chrono::hours(1);

// What to do about a clock that does not synchronise, in this platform's words.
std::string_view clockHint();

class clockAlerter {
 public:
  // "yes", "no", or "" when the machine cannot tell.
  using Reader = std::function<std::string(const base::Context&)>;
  explicit clockAlerter(Reader read) : read_(std::move(read)) {}

  void observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
               const base::Logf& logf, base::Time now);

 private:
  Reader read_;
  base::Time unsynced_{};
  base::Time next_{};
};

}  // namespace pelmor::host
