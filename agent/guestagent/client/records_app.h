// Request and reply records of the app and image verbs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/guestagent/client/records_common.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::guestagent {

using AppInstalledRequest = NameRequest;

// app.health: a URL the guest fetches from inside.
struct HealthRequest {
  std::string url;
};
PELMOR_JSON_FIELDS(HealthRequest, (url, "url"));

// app.warm, image.ensure and image.remove: an image unit and the image it pulls.
struct AppWarmRequest {
  std::string unit;
  std::string ref;
};
PELMOR_JSON_FIELDS(AppWarmRequest, (unit, "unit"), (ref, "ref"));

// The reply of image.remove; no payload reads as kept false.
struct ImageRemoveReply {
  bool kept = false;
};
PELMOR_JSON_FIELDS(ImageRemoveReply, (kept, "kept", kOmitEmpty));

// app.render: unit file name to text, and the names of units to drop.
struct AppRenderRequest {
  std::map<std::string, std::string> files;
  std::vector<std::string> stale;
};
PELMOR_JSON_FIELDS(AppRenderRequest, (files, "files"), (stale, "stale", kOmitEmpty));

// app.provision.
struct AppProvisionRequest {
  std::string name;
  std::string data_dir;
  std::vector<std::string> subdirs;
  std::string manifest;
};
PELMOR_JSON_FIELDS(AppProvisionRequest, (name, "name"), (data_dir, "data_dir"),
                   (subdirs, "subdirs", kOmitEmpty), (manifest, "manifest"));

// app.stage.
struct AppStageRequest {
  std::string name;
  std::string data_dir;
  std::vector<std::string> subdirs;
  std::string manifest;
  std::string rollback;
};
PELMOR_JSON_FIELDS(AppStageRequest, (name, "name"), (data_dir, "data_dir"),
                   (subdirs, "subdirs", kOmitEmpty), (manifest, "manifest"),
                   (rollback, "rollback", kOmitEmpty));

// app.converge: the app being updated live, whose staged manifest may be rendered.
struct AppConvergeRequest {
  std::string live;
};
PELMOR_JSON_FIELDS(AppConvergeRequest, (live, "live", kOmitEmpty));

// app.uninstall.
struct AppUninstallRequest {
  std::string app;
  bool keep = false;
  base::OffsetTime at;
};
PELMOR_JSON_FIELDS(AppUninstallRequest, (app, "app"), (keep, "keep", kOmitEmpty), (at, "at"));

// app.reinstate: bring a kept copy back.
struct AppReinstateRequest {
  std::string app;
  std::string member;
};
PELMOR_JSON_FIELDS(AppReinstateRequest, (app, "app"), (member, "member"));

// app.pulling: the dashboard's pull record of an app; done ends it.
struct AppPullingRequest {
  std::string app;
  int64_t size = 0;
  int64_t installed_size = 0;
  bool done = false;
};
PELMOR_JSON_FIELDS(AppPullingRequest, (app, "app"), (size, "size", kOmitEmpty),
                   (installed_size, "installedSize", kOmitEmpty), (done, "done", kOmitEmpty));

// One staged install of app.pending: its staged manifest text, the accepted one and the
// rollback point when they exist.
struct PendingInstall {
  std::string name;
  std::string staged;
  std::string accepted;
  std::string rollback;
};
PELMOR_JSON_FIELDS(PendingInstall, (name, "name"), (staged, "staged"),
                   (accepted, "accepted", kOmitEmpty), (rollback, "rollback", kOmitEmpty));

}  // namespace pelmor::guestagent
