// The app cards that answer on their own: the polling fragments of apps and installs, and the
// wish, whose card swaps itself in place.
#pragma once

#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/sessions.h"

namespace pelmor::dashboard {

// GET "/f/<name>" for "app", "install" and "apps-running": the card while it is in motion, then
// 204 with HX-Refresh so that the browser reloads the page. Other names are not found.
http::Response AppFragment(App& app, http::Request& request, const Registry& registry,
                           const Device& device, std::string_view name);

// POST "/wish/<name>": asks the host to record (or take back) the household's wish, waits for
// the catalog to show it, and answers with the card alone for htmx or by going back.
http::Response RequestWish(App& app, http::Request& request, const Registry& registry,
                           const Device& device, std::string_view name);

// Polls the catalog until it shows `name` with its wish flag `wanted`, for at most view_wait.
void AwaitCatalog(const App& app, const base::Context& ctx, std::string_view name, bool wanted);

}  // namespace pelmor::dashboard
