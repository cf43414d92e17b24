// Whole pages: the section pages of a trusted device, and the two pages an untrusted browser
// sees (the door and the join page).
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"
#include "dashboard/sessions.h"

namespace pelmor::dashboard {

// The section page `name` for the signed-in `device`, over the registry its session was found
// in. A template failure is logged ("dashboard: render %s: %v") and never changes the status.
http::Response Render(App& app, const http::Request& request, std::string_view name,
                      const Registry& registry, const Device& device);

// The shell's members for a page of `section`, to which a page adds its own.
PageData ShellFor(std::string_view section);

// The template `name` over `data` as a whole page; a template failure is logged as
// "dashboard: WHAT: %v" and never changes the status.
http::Response RenderPage(const App& app, std::string_view name, PageData data,
                          std::string_view what);

// The door, for a browser that is not trusted.
std::string RefusedPage(const App& app);

// A sign-in turned away, with why (`why`, a line of the refusal) and the way on: for a browser
// that is not trusted (`approving` false) asking a trusted device or a new link from the PC; for
// a trusted device whose approval found no such code, back to its devices page.
std::string TurnedAwayPage(const App& app, std::string_view why, bool approving);

// The join page: the code as "123 456", or the expired page when `code` is empty.
std::string JoinPage(const App& app, std::string_view code);

}  // namespace pelmor::dashboard
