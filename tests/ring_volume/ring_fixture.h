// The ring tests' volume: an app area with a file in it and the ring folder, on the fixture of
// the app volume tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "base/quote.h"
#include "shared/manifest/snapshot.h"
#include "tests/app_volume/on_volume.h"

namespace pelmor::guestagent::internal {

class RingVolume : public OnVolume {
 public:
  void SetUp() override {
    OnVolume::SetUp();
    if (IsSkipped() || HasFailure()) return;
    std::filesystem::create_directories(kRingDir);
  }

  static std::string Area(std::string_view tier, std::string_view app) {
    return std::string(kDataVolume) + "/" + std::string(tier) + "/" + std::string(app);
  }

  // The app's area of `tier` with `content` in <area>/config/state.
  void MakeArea(std::string_view tier, std::string_view app, std::string_view content) {
    const std::string area = Area(tier, app);
    ASSERT_TRUE(makeArea(ctx_, os_, run_, area)) << area;
    std::filesystem::create_directories(area + "/config");
    std::ofstream(area + "/config/state") << content;
  }

  // A read-only member of the app's data area with a minimal sidecar.
  std::string TakeMember(std::string_view app, std::string_view trigger, base::Time at,
                         std::string_view consistency = "crash") {
    const std::string member = manifest::SnapshotMember(app, trigger, at);
    manifest::SnapshotMeta meta;
    meta.app = std::string(app);
    meta.trigger = std::string(trigger);
    meta.taken_at = at;
    meta.consistency = std::string(consistency);
    meta.manifest = "{}";
    base::Status taken =
        takeSnapshot(ctx_, os_, run_, Area("data", app), member, *base::EncodeJson(meta));
    EXPECT_TRUE(taken) << taken.error().message();
    return member;
  }

  static std::string Content(const std::string& area) {
    std::ifstream in(area + "/config/state");
    if (!in) return "(none)";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool Writable(const std::string& path) {
    base::RunResult ro = base::Run(ctx_, {"btrfs", "property", "get", "-ts", path, "ro"});
    return ro.ok() && base::TrimSpace(ro.output) == "ro=false";
  }
};

}  // namespace pelmor::guestagent::internal
