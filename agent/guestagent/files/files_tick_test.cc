#include "agent/guestagent/files/files_tick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/ring/ring_env.h"
#include "agent/guestagent/ring/ring_members.h"
#include "base/process.h"
#include "base/rfc3339.h"
#include "base/task_group.h"
#include "shared/manifest/snapshot.h"
#include "testing/guestagent/daemon_jobs.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The copies' names carry whole seconds.
const base::Time kWholeNow = *base::ParseRFC3339("2026-12-16T12:00:00Z");

// A guest whose `btrfs subvolume sync` does what the test says, and tells when it is reached.
class SyncingGuest : public testing::FakeExecutor {
 public:
  std::function<base::RunResult(const base::Context&)> on_sync;

  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    if (program == "btrfs" && args.size() >= 2 && args[0] == "subvolume" && args[1] == "sync") {
      {
        std::lock_guard lock(mu_);
        synced_ = true;
      }
      cv_.notify_all();
      if (on_sync) return on_sync(ctx);
    }
    return FakeExecutor::Run(ctx, program, args);
  }

  bool WaitForSync(base::Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return synced_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool synced_ = false;
};

// A volume with one app group in the files tier, far short of room, and one version of "notes"
// three days old beside a fresh one: the tick sheds the old one and waits for the cleaner.
// The started tick reads the real clock. Returns the old version's path.
std::string ShortVolume(testing::FakeExecutor& fake) {
  const base::Time now = std::chrono::system_clock::now();
  auto version = [](base::Time at) {
    return std::string(kFilesVersionsDir) + "/" +
           LastElement(manifest::SnapshotMember("notes", "clock", at));
  };
  fake.AddDir(std::string(kFilesTierRoot) + "/notes");
  fake.AddDir(std::string(kAppsDir));
  const std::string old = version(now - 72h);
  fake.AddDir(old);
  fake.AddDir(version(now - 10min));
  fake.runner.ExpectPrefix({"btrfs", "filesystem", "usage"})
      .Output("Device size: 2000000000\nUsed: 1500000000\nMetadata ratio: 2.00\n")
      .Times(0);
  const std::string files = parentQgroup(kFilesTierGroup);
  fake.runner.ExpectPrefix({"btrfs", "qgroup", "show"})
      .Output(files + " 1400000000 0 none -\n1/5 1400000000 0 none " + files + "\n")
      .Times(0);
  fake.runner.ExpectMatching("anything else", [](const auto&) { return true; }).Times(0);
  return old;
}

struct Daemon : testing::DaemonJobs {
  testing::TempDir run_dir;
  FilesViewEnv view = filesViewIn(run_dir.path(), {});
};

TEST(FilesTickSlotTest, StartsOnceAndHandsTheReportOutOnce) {
  EXPECT_EQ(*base::EncodeJson(filesTickResult()), R"({"running":false})");
  SyncingGuest guest;
  const std::string old = ShortVolume(guest);
  auto [release, open] = base::WithCancel(base::Context::Background());
  guest.on_sync = [release = release](const base::Context&) {
    release.Wait();
    return base::RunResult{};
  };
  Daemon daemon;
  EXPECT_TRUE(startFilesTick(guest, daemon.jobs, daemon.view));
  EXPECT_FALSE(startFilesTick(guest, daemon.jobs, daemon.view));
  ASSERT_TRUE(guest.WaitForSync(10s));
  FilesTickState running = filesTickResult();
  EXPECT_TRUE(running.running);
  EXPECT_FALSE(running.report);
  open();
  daemon.tasks.Wait();
  // A report waits: no new tick until it is taken, and it stays.
  EXPECT_FALSE(startFilesTick(guest, daemon.jobs, daemon.view));
  FilesTickState done = filesTickResult();
  EXPECT_FALSE(done.running);
  ASSERT_TRUE(done.report);
  EXPECT_THAT(done.report->shed, ElementsAre(old));
  EXPECT_TRUE(done.report->taken.empty());  // the fresh version is ten minutes old
  EXPECT_TRUE(done.report->fell_short);     // three days old is below five
  EXPECT_EQ(*base::EncodeJson(filesTickResult()), R"({"running":false})");
}

// The verb as the daemon calls it, with its ring's run folder: the view's places are read from
// that folder's name while the verb runs (a sanitizer build caught them read from a string the
// verb had already let go of, and the daemon ended on every tick).
TEST(FilesTickSlotTest, TheVerbStartsATickWithTheRingsRunFolder) {
  SyncingGuest guest;
  ShortVolume(guest);
  Daemon daemon;
  RingEnv ring;
  ring.run_dir = daemon.run_dir.path() + "/a-run-folder-longer-than-a-short-string";
  const base::Context ctx = base::Context::Background();
  const RunCheckedFunc run = MakeRunChecked(ctx, guest);
  const base::RawJson payload{"{}"};
  guestfirmware::Outcome started = FilesTickVerb(
      VerbCall{ctx, guest, run, payload, base::Logf::Discard(), &ring, nullptr, &daemon.jobs});
  ASSERT_FALSE(started.error);
  ASSERT_TRUE(started.result && *started.result);
  EXPECT_EQ(**started.result, "true");
  daemon.tasks.Wait();
  EXPECT_TRUE(filesTickResult().report);
}

TEST(FilesTickSlotTest, TheDaemonsExitEndsATickInTheCleanersWait) {
  SyncingGuest guest;
  ShortVolume(guest);
  guest.on_sync = [](const base::Context& ctx) { return base::Run(ctx, {"sleep", "600"}); };
  Daemon daemon;
  ASSERT_TRUE(startFilesTick(guest, daemon.jobs, daemon.view));
  ASSERT_TRUE(guest.WaitForSync(10s));
  const auto asked = std::chrono::steady_clock::now();
  daemon.lifetime.second();
  daemon.tasks.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  FilesTickState state = filesTickResult();
  ASSERT_TRUE(state.report);
  EXPECT_THAT(state.report->errors,
              ::testing::Contains(::testing::StartsWith("wait for the cleaner: btrfs subvolume "
                                                        "sync /var/lib/pelmor: ")));
}

// The verb as the daemon calls it, with its ring settings: the tick's refresh of the view works in
// the daemon's own run folder.
TEST(FilesTickSlotTest, TheVerbRefreshesTheViewInTheDaemonsRunFolder) {
  testing::FakeExecutor fake;
  fake.AddDir(std::string(kAppsDir));
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  Daemon daemon;
  RingEnv ring;
  ring.run_dir = daemon.run_dir.path();
  const RunCheckedFunc run = bareRunner(base::Context::Background(), fake);
  const base::RawJson payload{"null"};
  const VerbCall call{.ctx = base::Context::Background(),
                      .executor = fake,
                      .run_checked = run,
                      .payload = payload,
                      .ring = &ring,
                      .jobs = &daemon.jobs};
  (void)FilesTickVerb(call);
  daemon.tasks.Wait();
  EXPECT_TRUE(std::filesystem::exists(daemon.run_dir.Path("files-view.lock")));
  EXPECT_TRUE(filesTickResult().report);
}

TEST(FilesTickTest, KeptCopiesExpireAfterThirtyDaysAndTheKeysStandInOrder) {
  testing::FakeExecutor fake;
  fake.AddDir(std::string(kAppsDir));
  const std::string kept =
      std::string(kRingDir) + "/" +
      LastElement(manifest::SnapshotMember("notes", "uninstall", kWholeNow - 720h));
  const std::string older =
      std::string(kRingDir) + "/" +
      LastElement(manifest::SnapshotMember("mealie", "uninstall", kWholeNow - 720h - 1s));
  fake.AddDir(kept);
  fake.AddDir(older);
  fake.runner.ExpectPrefix({"btrfs", "filesystem", "usage"})
      .Output("Device size: 2000000000\nUsed: 1500000000\nMetadata ratio: 2.00\n");
  fake.runner.ExpectPrefix({"btrfs", "qgroup", "show"}).Output("0/5 16384 16384 none -\n");
  fake.runner.Expect({"btrfs", "subvolume", "delete", older});
  fake.runner.Expect({"rm", "-f", older + ".json", older + ".app.json"});
  FilesTickReport report = filesTick(base::Context::Background(), fake, kWholeNow);
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
  EXPECT_EQ(*base::EncodeJson(report),
            R"({"at":"2026-12-16T12:00:00Z","volume":0,"slack":0,"data_used":0,)"
            R"("files_used":0,"files_cap":0,"files_free":0,"target":0,"expired":[")" +
                older + R"("]})");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
