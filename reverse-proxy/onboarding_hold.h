// Home Assistant makes an owner of whoever first finishes its onboarding. The dashboard makes
// that first user itself and records it; until the record is there, the onboarding pages and
// interfaces stay closed to the home network, so that no other device can become the owner first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "reverse-proxy/routing.h"

namespace pelmor::reverseproxy {

// Where the dashboard records that Home Assistant has its first user.
inline constexpr char kDefaultHassOwner[] = "/run/pelmor/gate/home-assistant.owner";

// Whether Home Assistant would take `path` (the request's decoded path) as one of its onboarding
// paths: "/onboarding.html" or anything under "/api/onboarding", read as it reads paths (dot
// segments resolved) and, to be sure, with repeated slashes as one and in any case.
bool isOnboardingPath(std::string_view path);

// The refusal for a request to Home Assistant's onboarding while `owner_record` does not exist;
// nothing for every other request.
std::optional<http::Response> holdOnboarding(const http::Request& request, const Route& route,
                                             const std::string& owner_record);

}  // namespace pelmor::reverseproxy
