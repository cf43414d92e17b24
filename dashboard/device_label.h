// A trusted device's name on the devices page, read from the browser identification it gave.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::dashboard {

// "Edge on Windows", "Firefox", "Linux", the agent itself when nothing is recognised, or
// "Unknown device" when it is empty.
std::string DeviceLabel(std::string_view agent);

}  // namespace pelmor::dashboard
