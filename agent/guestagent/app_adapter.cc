/*
 * Supplies per-app hooks: the broker app announces its MQTT service, while preparing and
 * overriding health do nothing for any app.
 */
#include "agent/guestagent/app_adapter.h"

#include "shared/routes/hostname.h"

namespace pelmor::guestagent::internal {

base::Status Prepare(const base::Context&, Executor&, const manifest::Manifest&) { return {}; }

std::vector<routes::Announcement> Announce(std::string_view flock, const manifest::Manifest& m) {
  if (m.name != kBrokerApp || flock.empty()) return {};
  std::string instance = routes::HostName(flock, m.name);
  // Needs a host name ending in .local: the six characters are cut unchecked, so x.local becomes
  // x.
  instance.resize(instance.size() - std::string_view(".local").size());
  return {{.name = instance, .type = "_mqtt._tcp", .port = kBrokerPort}};
}

std::optional<std::string> HealthOverride(const base::Context&, Executor&, std::int64_t,
                                          const manifest::Manifest&) {
  return std::nullopt;
}

}  // namespace pelmor::guestagent::internal
