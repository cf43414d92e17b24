// The address Home Assistant offers for itself outside the home: its host under the household's
// remote-access name, once that name is held and the home network resolves it.
#pragma once

#include <string>

#include "shared/dashboard/records.h"

namespace pelmor::hass {

// "https://home-assistant.<label>.<domain>" when the view is "registered", resolves "yes" and
// names one label under the maker's name-service domain; otherwise "".
std::string ExternalURL(const dashboard::Nesk& view);

}  // namespace pelmor::hass
