/*
 * Turns a failed step into an informational event alert and sends it through fireAlert. Building
 * is kept apart from sending, so the text can be had without a notifier.
 */
#include "agent/host/core/escalate.h"

#include <fmt/format.h>

#include <cctype>

#include "agent/host/core/fire_alert.h"

namespace pelmor::host {

notify::Alert escalationAlert(std::string_view subject, std::string_view kind,
                              std::string_view target, std::string_view after,
                              const base::Error& cause) {
  std::string key = "upgrade-rolled-back:";
  // The key takes the kind in lower case with dashes for spaces: "guest OS upgrade" gives
  // "upgrade-rolled-back:guest-os-upgrade". Subject and target are left out, so failures of one
  // kind share a key.
  for (char c : kind) {
    key += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return notify::Alert{
      .key = std::move(key),
      .kind = std::string(notify::kEvent),
      .severity = std::string(notify::kInfo),
      .title = fmt::format("Pelmor: {} failed", kind),
      .body = fmt::format("{}: {} to {} failed{} \u2014 {}", subject, kind, target, after,
                          cause.message()),
  };
}

void escalate(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
              std::string_view subject, std::string_view kind, std::string_view target,
              std::string_view after, const base::Error& cause) {
  fireAlert(ctx, n, logf, escalationAlert(subject, kind, target, after, cause));
}

}  // namespace pelmor::host
