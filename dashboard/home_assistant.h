// The Home Assistant sign-in bridge: where Home Assistant runs, and opening it for a trusted
// browser already signed in. The first open makes Home Assistant's first user from the
// household's record; every later one has the planted integration mint a login code of the
// owner. Right after an install the dashboard makes that first user itself, since until then
// Home Assistant makes an owner of whoever asks first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"

namespace pelmor::dashboard {

// Where Home Assistant runs, found anew on every use.
struct HomeAssistant {
  std::string base;       // its HTTP interface in the guest, without a closing "/"
  int64_t port = 0;       // 0 when the address has no numeric port
  std::string host;       // its .local name
  std::string nesk_host;  // its name under the household's remote name; empty when none
};

// Home Assistant's entry of the routes table with a "name" route, host names and an address
// that resolves; nothing otherwise.
std::optional<HomeAssistant> FindHomeAssistant(const App& app);

// "http://" or "https://" (only when X-Forwarded-Proto says so) and the name the browser goes
// to: the remote one when it came in on the household's remote name, else the .local one.
std::string HassOrigin(App& app, const http::Request& request, const HomeAssistant& ha);

struct HaView;
// Home Assistant's line of the page model; nothing while it is not installed. Each question it
// asks Home Assistant that goes unanswered leaves its flag false.
std::optional<HaView> HomeAssistantLine(App& app, const http::Request& request);

// POST "/open/home-assistant": a 303 into Home Assistant, signed in, or a plain error answer.
http::Response OpenHomeAssistant(App& app, http::Request& request);

// Makes Home Assistant's first user from the household's record unless it has one, waiting for
// it to run (every hass_retry, for at most hass_claim_for, while ctx lasts). Failures are logged.
void ClaimHomeAssistant(App& app, const base::Context& ctx);

// Until ctx ends: whenever the installed apps show Home Assistant and no first user is recorded,
// whatever installed it, claims it; when Home Assistant is gone, forgets the record, so that a
// new one is held closed again. Looks every hass_watch_every; does nothing without
// hass_owner_path.
void WatchHomeAssistant(App& app, const base::Context& ctx);

}  // namespace pelmor::dashboard
