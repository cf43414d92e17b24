// The mDNS host names under which the proxy publishes an app.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::routes {

// "pelmor-<flock>-<app>.local": the app's name qualified by the flock, so that two flocks on one
// network never claim the same name. Empty when either name is empty.
std::string HostName(std::string_view flock, std::string_view app);

// "pelmor-<app>.local", the short name the household types. Empty when the app name is empty.
std::string BareHostName(std::string_view app);

}  // namespace pelmor::routes
