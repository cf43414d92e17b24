// The app adapter switch, as far as the quadlet renderer needs it: what a container's unit gets
// beyond its manifest (mounts, user, capabilities), and how the household reaches an app. Only
// the primary containers of the four apps the system knows by name get anything extra.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "shared/manifest/manifest.h"

namespace pelmor::apps {

// The time an installed app is given to become healthy before its install is undone.
inline constexpr base::Duration kHealthGate = std::chrono::seconds(300);

// The fixed folders the adapters prepare: the guest's tmpfs, and the flock's replicated state
// (outside every app area). Tests point them at scratch folders.
struct AdapterFolders {
  std::string run = "/run/pelmor";
  std::string state = "/var/lib/pelmor";
};

// The guest's folders that rendered units name. The program's main settles them once
// (FromEnvironment) and hands them down; the defaults are the guest system's own.
struct GuestFolders {
  std::string run_dir = "/run/pelmor";
  std::string bin_dir = "/var/lib/pelmor-bin";

  // $PELMOR_RUN_DIR and $PELMOR_BIN_DIR, each where set and not empty, over the defaults.
  static GuestFolders FromEnvironment();
};

// run_dir + "/" + app.
std::string AppDir(const GuestFolders& folders, std::string_view app);
// run_dir + "/agent.sock", where apps announce their start.
std::string InboundSocket(const GuestFolders& folders);

// The extra volume specifications (source:target[:option]) of container `c` of `m`, one
// "Volume=" line each, in this order; empty for every container but the primary one of
// "home-assistant", "mosquitto", "mealie" and "files".
std::vector<std::string> Volumes(const manifest::Manifest& m, const manifest::Container& c,
                                 const GuestFolders& folders = {});

// "0" for the Files app's primary container, which must own the household's files; empty
// otherwise.
std::string User(const manifest::Manifest& m, const manifest::Container& c);

// "NET_RAW NET_ADMIN" for Home Assistant's primary container (device discovery); empty
// otherwise.
std::string Capabilities(const manifest::Manifest& m, const manifest::Container& c);

// One sentence telling the household how to reach an installed app: "reach it at
// http://pelmor-<app>.local/" when the flock has a name, else the port the app answers on;
// Mosquitto, which the proxy does not front, is named by its MQTT port.
std::string Reach(const manifest::Manifest& m, std::string_view flock);

}  // namespace pelmor::apps
