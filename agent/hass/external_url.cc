#include "agent/hass/external_url.h"

#include <string_view>

#include "shared/nesk/nesk.h"

namespace pelmor::hass {

std::string ExternalURL(const dashboard::Nesk& view) {
  if (view.state != "registered" || view.resolves != "yes") return "";
  const std::string suffix = "." + std::string(nesk::kDefaultDomain);
  std::string_view name = view.name;
  if (!name.ends_with(suffix)) return "";
  std::string_view label = name.substr(0, name.size() - suffix.size());
  // A deeper name is not one the name service hands out, and its certificate would not cover
  // Home Assistant's host.
  if (label.empty() || label.find('.') != std::string_view::npos) return "";
  return "https://home-assistant." + std::string(label) + suffix;
}

}  // namespace pelmor::hass
