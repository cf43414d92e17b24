// What the app roads' tests share: small manifests, and a fixture with a scripted guest on the
// real control channel behind the host's client, a configuration with an app cache in a
// temporary folder, a catalog of manifest texts and a machine whose memory the test sets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/apps/app_ops.h"
#include "agent/host/apps/app_room.h"
#include "agent/host/core/config.h"
#include "agent/host/guest/guest_client.h"
#include "base/json.h"
#include "shared/manifest/manifest.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/client/scripted_guest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host::apptest {

// For 'a' this gives registry.local/app-a@sha256: followed by 64 times the letter a. Digests are
// written in lowercase hex, so use 0 to 9 or a to f to keep the reference well formed.
inline std::string image(char c) {
  return "registry.local/app-" + std::string(1, c) + "@sha256:" + std::string(64, c);
}

// A valid manifest: one primary container "web" per image given (named web, web2, ...).
inline manifest::Manifest app(const std::string& name, const std::string& version,
                              std::vector<char> images = {'a'}) {
  manifest::Manifest m;
  m.name = name;
  m.version = version;
  for (size_t i = 0; i < images.size(); ++i) {
    manifest::Container c;
    c.name = i == 0 ? "web" : "web" + std::to_string(i + 1);
    c.image = image(images[i]);
    // Each container mounts the data tier, so an app built here has data to keep at its uninstall
    // unless a test replaces the mounts.
    c.mounts = {{"data", "store", "/data"}};
    // Only the first container is primary and has a port and a health path, so two images still
    // give one primary.
    if (i == 0) {
      c.primary = true;
      c.port = 8080;
      c.health_path = "/health";
    }
    m.containers.push_back(std::move(c));
  }
  return m;
}

inline std::string text(const manifest::Manifest& m) { return base::EncodeJson(m).value(); }
// The guest answers app.installed with a JSON string, so a manifest text is encoded a second time
// before it can be scripted as that answer.
inline std::string jsonText(const std::string& s) { return base::EncodeJson(s).value(); }

inline AppSpec appSpec(const std::string& name, int64_t min_memory_mb = 0) {
  AppSpec a;
  a.name = name;
  a.min_memory_mb = min_memory_mb;
  return a;
}

// Every app verb a current guest advertises.
inline const std::vector<std::string> kAppVerbs = {
    "app.installed", "app.converge", "data.member",  "app.pulling",   "data.members",
    "image.ensure",  "data.replace", "data.restore", "app.uninstall", "cache.empty",
    "storage.usage", "storage.free", "storage.grow", "image.remove",  "app.list",
    "app.reinstate", "app.provision"};

// Both answers to the status call report quorum and differ only in the primary flag, so a test
// that swaps them changes just that.
inline constexpr std::string_view kServing = R"({"primary":true,"quorate":true})";
inline constexpr std::string_view kNotServing = R"({"primary":false,"quorate":true})";

// The configuration's callbacks capture the fixture and its clock pointer aims at a member, so a
// copy of cfg must not outlive the test. The slot is declared after the guest and is therefore
// destroyed first, which ends the client before its scripted peer.
class AppRoadTest : public ::testing::Test {
 protected:
  AppRoadTest() {
    cfg.app_cache = dir.Path("apps");
    cfg.flock_name = "home";
    cfg.node = "pc1";
    cfg.resource.name = "r0";
    cfg.memory_mb = 4096;
    cfg.clock = &clock;
    cfg.zone = tz::UTC();
    // Looks the name up at the time of the call, so a test may fill or change the catalog after
    // construction.
    cfg.manifest_source = [this](const base::Context&,
                                 std::string_view name) -> base::Result<std::string> {
      auto it = catalog.find(std::string(name));
      if (it == catalog.end()) return base::Fail(base::Errorf("catalog: no app {}", name));
      return it->second;
    };
    // The sizes are read through the fixture at each call, so a test can set them at any time. One
    // add takes the guest from 4096 to 4608 MB and counts as one hot add; resize succeeds without
    // changing anything.
    cfg.app_machine = std::make_shared<appMachine>(appMachine{
        .size = [this](const base::Context&) -> base::Result<int64_t> { return guest_mb; },
        .add = [this](const base::Context&) -> base::Status {
          guest_mb += 512;
          ++hot_adds;
          return {};
        },
        .host_mb = [this] { return host_mb; },
        .resize = [](const base::Context&, int64_t) -> base::Status { return {}; },
        .host_free_mb = [](const std::string&) -> int64_t { return 0; }});
    Connect(kAppVerbs);
  }

  // Replaces both ends, so answers scripted on the former guest are gone and must be set again,
  // and a reference taken from g() before should be fetched anew.
  void Connect(const std::vector<std::string>& caps) {
    guest = std::make_unique<testing::ScriptedGuest>(caps);
    slot = std::make_shared<GuestClient>(guest->Connect());
  }
  appInstaller& g() { return *opsOf<appInstaller>(slot); }

  testing::TempDir dir;
  testing::LogCapture logs;
  base::Logf logf = logs.log();
  testing::FakeClock clock;
  std::map<std::string, std::string> catalog;
  int64_t guest_mb = 4096;
  int64_t host_mb = 16384;
  int hot_adds = 0;
  Config cfg;
  std::unique_ptr<testing::ScriptedGuest> guest;
  std::shared_ptr<GuestReader> slot;
};

}  // namespace pelmor::host::apptest
