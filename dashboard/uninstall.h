// Uninstalling an app, its data kept 30 days unless the household deletes it at once.
#pragma once

#include <optional>
#include <string>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"

namespace pelmor::dashboard {

struct UninstallView {
  std::string app;
  std::string title;
  bool installed = false;
  std::string until;  // installed: the day its data would be kept until
  std::string size;   // installed: at most how much would be kept; empty when unmeasured
  std::optional<std::string> kept;  // not installed: the day its kept copy goes
  std::string error;
};

// POST "/uninstall" (form fields app, confirm, now): the confirmation, or the act.
http::Response RequestUninstall(App& app, http::Request& request);

// Fills the view and answers with the page "uninstall".
http::Response ShowUninstall(App& app, const http::Request& request, UninstallView view);

}  // namespace pelmor::dashboard
