#include <cstdlib>

#include "agent/apps/apps.h"

namespace pelmor::apps {
namespace {

bool isPrimaryOf(const manifest::Manifest& m, const manifest::Container& c, std::string_view app) {
  return c.primary && m.name == app;
}

// The app directory holds what the agent prepares for the app; the app only reads it.
bool needsAppDir(const manifest::Manifest& m, const manifest::Container& c) {
  return isPrimaryOf(m, c, "home-assistant") || isPrimaryOf(m, c, "files");
}

// The socket is bound beside the read-only app directory, not inside it: connecting to it needs
// write access.
bool wantsInbound(const manifest::Manifest& m, const manifest::Container& c) {
  return isPrimaryOf(m, c, "home-assistant");
}

// The adapters' own mounts. Their sources are fixed: only the app directory and the socket follow
// the run directory.
std::vector<std::string> adapterVolumes(const manifest::Manifest& m) {
  if (m.name == "home-assistant") {
    // The guest's /run is mounted without exec, and s6 executes the wrapper, which executes the
    // image's own run script from the app directory: both binds ask for exec back.
    return {"/run/pelmor/home-assistant/run:/etc/services.d/home-assistant/run:ro,exec",
            "/run/pelmor/alerts:/pelmor-alerts:ro"};
  }
  if (m.name == "mosquitto") {
    // The password file and access list sit beside the configuration, which names them.
    return {"/run/pelmor/mosquitto/mosquitto.conf:/mosquitto/config/mosquitto.conf:ro",
            "/run/pelmor/mosquitto/passwd:/mosquitto/config/passwd:ro",
            "/run/pelmor/mosquitto/acl:/mosquitto/config/acl:ro"};
  }
  if (m.name == "mealie") return {"/run/pelmor/mealie/settings:/run/secrets:ro"};
  if (m.name == "files") return {"/run/pelmor/files-view:/srv:rslave"};
  return {};
}

}  // namespace

GuestFolders GuestFolders::FromEnvironment() {
  GuestFolders folders;
  for (auto [name, field] : {std::pair{"PELMOR_RUN_DIR", &GuestFolders::run_dir},
                             std::pair{"PELMOR_BIN_DIR", &GuestFolders::bin_dir}}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') folders.*field = value;
  }
  return folders;
}

std::string AppDir(const GuestFolders& folders, std::string_view app) {
  return folders.run_dir + "/" + std::string(app);
}

std::string InboundSocket(const GuestFolders& folders) { return folders.run_dir + "/agent.sock"; }

std::vector<std::string> Volumes(const manifest::Manifest& m, const manifest::Container& c,
                                 const GuestFolders& folders) {
  if (!c.primary) return {};
  std::vector<std::string> volumes = adapterVolumes(m);
  if (needsAppDir(m, c)) {
    volumes.push_back(AppDir(folders, m.name) +
                      (m.name == "home-assistant" ? ":/pelmor:ro,exec" : ":/pelmor:ro"));
  }
  if (wantsInbound(m, c)) volumes.push_back(InboundSocket(folders) + ":/pelmor-agent.sock:rw");
  return volumes;
}

std::string User(const manifest::Manifest& m, const manifest::Container& c) {
  return isPrimaryOf(m, c, "files") ? "0" : "";
}

std::string Capabilities(const manifest::Manifest& m, const manifest::Container& c) {
  return isPrimaryOf(m, c, "home-assistant") ? "NET_RAW NET_ADMIN" : "";
}

}  // namespace pelmor::apps
