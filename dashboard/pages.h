// Whole pages: the section pages of a trusted device, and the two pages an untrusted browser
// sees (the door and the join page).
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/sessions.h"

namespace pelmor::dashboard {

// The section page `name` for the signed-in `device`, over the registry its session was found
// in. A template failure is logged ("dashboard: render %s: %v") and never changes the status.
http::Response Render(App& app, const http::Request& request, std::string_view name,
                      const Registry& registry, const Device& device);

// The door, for a browser that is not trusted.
std::string RefusedPage(const App& app);

// The join page: the code as "123 456", or the expired page when `code` is empty.
std::string JoinPage(const App& app, std::string_view code);

}  // namespace pelmor::dashboard
