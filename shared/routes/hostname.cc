/*
 * Builds the names by plain formatting: the parts go in as given, with no change of case or check
 * of characters, and an empty flock or app gives an empty string rather than a name with a gap.
 */
#include "shared/routes/hostname.h"

#include <fmt/format.h>

namespace pelmor::routes {

std::string HostName(std::string_view flock, std::string_view app) {
  if (flock.empty() || app.empty()) return "";
  return fmt::format("pelmor-{}-{}.local", flock, app);
}

std::string BareHostName(std::string_view app) {
  if (app.empty()) return "";
  return fmt::format("pelmor-{}.local", app);
}

std::string FlockHostName(std::string_view flock) { return BareHostName(flock); }

std::string RemoteHostName(std::string_view flock, std::string_view app, std::string_view domain) {
  if (flock.empty() || app.empty()) return "";
  return fmt::format("{}.{}.{}", app, flock, domain);
}

}  // namespace pelmor::routes
