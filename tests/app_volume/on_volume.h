// The fixture of the app volume tests: a fresh squota volume on /var/lib/pelmor per test, the
// operating system's executor over it, and the reads the tests check with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/storage/qgroups.h"
#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/guestagent/squota_volume.h"
#include "testing/peer.h"

namespace pelmor::guestagent::internal {

class OnVolume : public ::testing::Test {
 public:
  void SetUp() override {
    auto mounted = testing::SquotaVolume::Mount();
    if (!mounted) PELMOR_SKIP_WITHOUT_PEER(mounted.error().message());
    volume_ = std::move(*mounted);
  }

  // The file's text, or "(none)".
  std::string Read(const std::string& path) {
    auto text = os_.ReadFile(path);
    return text ? *text : "(none)";
  }

  bool IsSubvolume(const std::string& path) {
    return base::Run(ctx_, {"btrfs", "subvolume", "show", path}).ok();
  }

  QgroupTree Tree() {
    auto tree = readQgroups(ctx_, os_);
    EXPECT_TRUE(tree) << tree.error().message();
    return tree ? *tree : QgroupTree{};
  }

  // The groups the subvolume at `path` is charged to, through its own level-0 group.
  std::vector<std::string> GroupsOf(const std::string& path) {
    auto id = base::RunChecked(ctx_, {"btrfs", "inspect-internal", "rootid", path});
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return {};
    return Tree().groups["0/" + std::string(base::TrimSpace(*id))].parents;
  }

  base::Context ctx_ = base::Context::Background();
  OsExecutor os_;
  RunCheckedFunc run_ = MakeRunChecked(ctx_, os_);

 private:
  std::unique_ptr<testing::SquotaVolume> volume_;
};

}  // namespace pelmor::guestagent::internal
