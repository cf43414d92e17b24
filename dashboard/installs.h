// Installs and updates of apps: started in a background task, since they outlast any request,
// remembered per app, and shown with the download's progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/pull_progress.h"

namespace pelmor::dashboard {

struct InstallView {
  bool running = false;
  bool update = false;
  bool updated = false;  // an update that ended well, still shown
  bool failed = false;
  std::string detail;
  bool waiting = false;  // an app ahead of it in its set is not installed yet
  std::string since;     // "09:05" in the household's zone
  std::optional<ProgressView> progress;
  std::string next;  // the titles still waiting behind the first app of a set

  // "Waiting", "Downloading" or "Installing".
  std::string Phase() const;
};

// The app's install as the pages show it, or none; a finished install that has taken effect is
// forgotten here. Holds the server's lock only to copy the record: the progress reads files.
std::optional<InstallView> InstallState(App& app, std::string_view name, bool installed,
                                        bool offered);

// POST "/install/<name>" and "/update/<name>".
http::Response RequestInstall(App& app, http::Request& request, std::string_view name, bool update);

// POST "/install" with the chooser's form values "app".
http::Response RequestInstallSet(App& app, http::Request& request);

}  // namespace pelmor::dashboard
