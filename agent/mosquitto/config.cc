#include "agent/mosquitto/config.h"

namespace pelmor::mosquitto::internal {

std::string_view confSource() {
  // The listener on 1883 faces the household's network: only clients with a credential may
  // speak, each confined by the access list. The management listener serves read-only routes,
  // which the app's health check asks without a credential: each listener keeps its own security,
  // as a broker-wide access list would refuse those requests (401).
  return R"(# Rendered by the Pelmor guest agent at every converge and bound read-only into the
# container: edits here are lost at the next converge. The household's own broker state is its
# retained messages, kept in the app's data area.
per_listener_settings true
listener 1883
listener_allow_anonymous false
password_file /mosquitto/config/passwd
acl_file /mosquitto/config/acl
listener 9883 @BIND@
protocol http_api
listener_allow_anonymous true
persistence true
persistence_location /mosquitto/data/
autosave_interval 30
)";
}

base::Result<std::string> renderConf(std::string_view source, const manifest::Manifest& m) {
  const std::string_view placeholder = kBindPlaceholder;
  std::string text(source);
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) {
    return base::Fail(
        base::Errorf("mosquitto: the config template no longer carries {}", placeholder));
  }
  text.replace(at, placeholder.size(), m.HostNetwork() ? "127.0.0.1" : "0.0.0.0");
  if (text.find(placeholder) != std::string::npos) {
    return base::Fail(
        base::Errorf("mosquitto: the config template carries {} more than once", placeholder));
  }
  return text;
}

}  // namespace pelmor::mosquitto::internal
