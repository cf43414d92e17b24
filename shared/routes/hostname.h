// The host names under which the proxy publishes an app.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::routes {

// "pelmor-<flock>-<app>.local": the app's name qualified by the flock, so that two flocks on one
// network never claim the same name. Empty when either name is empty.
std::string HostName(std::string_view flock, std::string_view app);

// "pelmor-<app>.local", the short name the household types. Empty when the app name is empty.
std::string BareHostName(std::string_view app);

// "<app>.<flock>.<domain>", the name under which the app is reached from outside the home through
// the maker's name service. Empty when either name is empty.
std::string RemoteHostName(std::string_view flock, std::string_view app, std::string_view domain);

}  // namespace pelmor::routes
