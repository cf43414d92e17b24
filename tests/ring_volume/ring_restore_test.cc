// Putting a member back on a real volume: leftovers, unclean paths, a member that is no
// subvolume, sweeps through links the app planted, and a restore killed between any two of its
// operations, then retried.
#include "agent/guestagent/ring/ring_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/guestagent/client/records_data.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/crashing_executor.h"
#include "testing/temp_dir.h"
#include "tests/ring_volume/ring_fixture.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr base::Time kAt{std::chrono::sys_days{std::chrono::December / 1 / 2026}};

class RestoreTest : public RingVolume {
 public:
  // notes' live area says "live", its member says "member".
  std::string Prepare(std::string_view app) {
    MakeArea("data", app, "member");
    const std::string member = TakeMember(app, "clock", kAt);
    std::ofstream(Area("data", app) + "/config/state") << "live";
    return member;
  }

  base::Status Restore(Executor& executor, const SnapshotRequest& request) {
    return restoreMember(ctx_, executor, env_, MakeRunChecked(ctx_, executor), request);
  }

  testing::TempDir run_dir_;
  RingEnv env_ = [this] {
    RingEnv env;
    env.run_dir = run_dir_.path();
    return env;
  }();
};

TEST_F(RestoreTest, ALeftoverStagedCopyAndATrailingSlash) {
  const std::string member = Prepare("notes");
  ASSERT_TRUE(run_("btrfs", {"subvolume", "create", Area("data", "notes") + ".restoring"}));
  std::ofstream(Area("data", "notes") + ".restoring/stale") << "x";
  const std::string payload =
      *base::EncodeJson(SnapshotRequest{Area("data", "notes") + "/", member, "", {}, ""});
  EXPECT_EQ(testing::CallVerb(os_, "data.restore", payload), (testing::VerbAnswer{}));
  EXPECT_EQ(Content(Area("data", "notes")), "member");
  EXPECT_TRUE(Writable(Area("data", "notes")));
  EXPECT_FALSE(fs::exists(Area("data", "notes") + ".restoring"));
  EXPECT_FALSE(fs::exists(Area("data", "notes") + ".replaced"));
  EXPECT_FALSE(fs::exists(Area("data", "notes") + "/notes.restoring"));
  EXPECT_EQ(Content(member), "member");  // the member itself is never changed
  EXPECT_THAT(GroupsOf(Area("data", "notes")),
              ::testing::Contains(appQgroup(kDataTierGroup, "notes")));
  // A second restore (the slash-free form) works over the first: nothing was nested.
  EXPECT_EQ(testing::CallVerb(
                os_, "data.replace",
                *base::EncodeJson(SnapshotRequest{Area("data", "notes"), member, "", {}, ""})),
            (testing::VerbAnswer{}));
}

TEST_F(RestoreTest, AMemberThatIsNoSubvolumeTouchesNothing) {
  Prepare("notes");
  fs::create_directories(std::string(kRingDir) + "/notes-clock-20261202T000000Z");
  for (const std::string& path :
       {std::string(kRingDir) + "/notes-clock-20261202T000000Z", std::string("/nowhere")}) {
    base::Status restored = Restore(os_, {Area("data", "notes"), path, "", {}, ""});
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().message(),
                ::testing::StartsWith("restore point " + path + " is not a usable subvolume ("));
    EXPECT_THAT(restored.error().message(),
                ::testing::EndsWith(") -- refusing to delete /var/lib/pelmor/data/notes"));
    EXPECT_EQ(Content(Area("data", "notes")), "live");
  }
  EXPECT_EQ(Restore(os_, {"/var/lib/pelmor/elsewhere/notes", "/nowhere", "", {}, ""})
                .error()
                .message()
                .find("restore point /nowhere"),
            0u);
}

TEST_F(RestoreTest, SweepsStayInsideTheCopy) {
  const std::string outside = "/var/lib/pelmor/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/secret") << "keep me";
  MakeArea("data", "notes", "member");
  const std::string area = Area("data", "notes");
  std::ofstream(area + "/config/drop") << "x";
  fs::create_symlink(outside, area + "/config/evil");
  fs::create_symlink(outside + "/secret", area + "/config/alias");
  fs::create_directories(area + "/config/folder");
  const std::string member = TakeMember("notes", "clock", kAt);

  // A planted link on the way: the entry fails, the file outside stays.
  base::Status through = Restore(os_, {area, member, "", {"config/evil/secret"}, ""});
  ASSERT_FALSE(through);
  EXPECT_THAT(through.error().message(),
              ::testing::StartsWith("sweep config/evil/secret from the staged copy: "));
  EXPECT_EQ(Content(area), "member");
  EXPECT_TRUE(fs::exists(outside + "/secret"));

  // A link at the end goes itself; a missing entry is fine; the others are removed.
  ASSERT_TRUE(Restore(os_, {area, member, "", {"config/alias", "config/drop", "gone/x"}, ""}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(area + "/config/alias")));
  EXPECT_FALSE(fs::exists(area + "/config/drop"));
  EXPECT_TRUE(fs::exists(outside + "/secret"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(member + "/config/alias")));

  // A folder fails as with rm -f; unsafe entries fail under either verb name.
  EXPECT_FALSE(Restore(os_, {area, member, "", {"config/folder"}, ""}));
  for (const char* verb : {"data.restore", "data.replace"}) {
    for (const char* entry : {"../notes", "/etc/passwd", ""}) {
      EXPECT_EQ(
          testing::CallVerb(
              os_, verb,
              *base::EncodeJson(SnapshotRequest{area, member, "", {"config/drop", entry}, ""}))
              .error,
          fmt::format("data.replace: {} is not a path inside the member", base::Quote(entry)));
    }
  }
  EXPECT_TRUE(fs::exists(outside + "/secret"));
}

TEST_F(RestoreTest, KilledBetweenAnyTwoOperationsThenRetried) {
  int crash_at = 0;
  for (bool crashed = true; crashed; ++crash_at) {
    SCOPED_TRACE(crash_at);
    const std::string app = "notes" + std::to_string(crash_at);
    const std::string member = Prepare(app);
    const std::string area = Area("data", app);
    testing::CrashingExecutor dying(os_, crash_at);
    (void)Restore(dying, {area, member, "", {"config/state"}, ""});
    crashed = dying.Crashed();
    // The old data is live, or aside where the retry finds it, or the copy is in.
    const std::string live = Content(area);
    const std::string aside = Content(area + ".replaced");
    EXPECT_TRUE(live == "live" || aside == "live" || (live == "(none)" && fs::exists(area)))
        << "live " << live << ", aside " << aside;
    ASSERT_TRUE(Restore(os_, {area, member, "", {"config/state"}, ""}));
    EXPECT_TRUE(fs::exists(area + "/config"));
    EXPECT_EQ(Content(area), "(none)");  // swept from the copy
    EXPECT_TRUE(Writable(area));
    EXPECT_FALSE(fs::exists(area + ".restoring"));
    EXPECT_FALSE(fs::exists(area + ".replaced"));
    EXPECT_EQ(Content(member), "member");
  }
  EXPECT_GT(crash_at, 8);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
