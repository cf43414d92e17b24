// The host names under which the proxy publishes an app.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::routes {

// The appliance's own .local name, the one a household types: the dashboard's address and the
// sign-in link's, answered by the home's serving node.
inline constexpr char kApplianceLocalName[] = "pelmor.local";

// "pelmor-<flock>.local", the flock's own .local name: always this home's, even where another
// appliance on the network answers kApplianceLocalName too. Empty when the flock has no name.
std::string FlockHostName(std::string_view flock);

// "pelmor-<flock>-<app>.local": the app's name qualified by the flock, so that two flocks on one
// network never claim the same name. Empty when either name is empty.
std::string HostName(std::string_view flock, std::string_view app);

// "pelmor-<app>.local", the short name the household types. Empty when the app name is empty.
std::string BareHostName(std::string_view app);

// "<app>.<flock>.<domain>", the name under which the app is reached from outside the home through
// the maker's name service. Empty when either name is empty.
std::string RemoteHostName(std::string_view flock, std::string_view app, std::string_view domain);

}  // namespace pelmor::routes
