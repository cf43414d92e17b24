// Apps on the test's squota volume as the guest's backup finds them: a manifest, a data area,
// read-only ring members and files versions with their sidecars.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"
#include "tests/app_volume/on_volume.h"

namespace pelmor::guestagent::internal {

inline std::string manifestText(const std::string& app, const std::string& version) {
  manifest::Manifest m;
  m.name = app;
  m.version = version;
  manifest::Container c;
  c.name = "app";
  c.image = "registry.local/" + app + "@sha256:" + std::string(64, 'a');
  c.mounts = {{"data", "data", "/data"}};
  c.primary = true;
  c.port = 8080;
  c.health_path = "/health";
  m.containers = {c};
  return *base::EncodeJson(m);
}

class VolumeApps : public OnVolume {
 public:
  // A read-only member of `area` at `member`, with its sidecar.
  void Member(const std::string& area, const std::string& member, const std::string& app,
              const std::string& trigger, const std::string& manifest) {
    ASSERT_TRUE(run_("mkdir", {"-p", std::filesystem::path(member).parent_path().string()}));
    base::Result<std::string> group = areaGroup(ctx_, os_, area);
    ASSERT_TRUE(group) << group.error().message();
    ASSERT_TRUE(run_("btrfs", {"subvolume", "snapshot", "-r", "-i", *group, area, member}));
    manifest::SnapshotMeta meta;
    meta.app = app;
    meta.trigger = trigger;
    meta.taken_at = *manifest::SnapshotMemberTime(member);
    meta.consistency = "quiesced";
    meta.manifest = manifest;
    ASSERT_TRUE(os_.WriteFile(member + ".json", *base::EncodeJson(meta)));
  }

  void Area(const std::string& area, const std::string& file, const std::string& text) {
    ASSERT_TRUE(run_("mkdir", {"-p", std::filesystem::path(area).parent_path().string()}));
    base::Result<std::string> group = areaGroup(ctx_, os_, area);
    ASSERT_TRUE(group) << group.error().message();
    ASSERT_TRUE(run_("btrfs", {"subvolume", "create", "-i", *group, area}));
    std::ofstream(area + "/" + file) << text;
  }
};

}  // namespace pelmor::guestagent::internal
