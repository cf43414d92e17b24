#include <fmt/format.h>

#include "agent/apps/apps.h"
#include "shared/routes/hostname.h"

namespace pelmor::apps {

std::string Reach(const manifest::Manifest& m, std::string_view flock) {
  // The flock's name only decides whether a name is published; the sentence gives the bare one.
  std::string host;
  if (!flock.empty() && !m.name.empty()) host = routes::BareHostName(m.name);

  if (m.name == "mosquitto") {
    std::int64_t port = m.ports.empty() ? 0 : m.ports.front();
    if (port == 0) return "it publishes no address of its own yet";
    if (!host.empty()) return fmt::format("point {}clients at {}:{}", "MQTT ", host, port);
    return fmt::format("it accepts {}connections on port {}", "MQTT ", port);
  }
  if (!host.empty()) return fmt::format("reach it at http://{}/", host);
  return fmt::format("it answers on port {}", m.Primary().port);
}

}  // namespace pelmor::apps
