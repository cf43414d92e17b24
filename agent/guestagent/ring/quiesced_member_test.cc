// Members taken inside a quiesce window, and the plain taking of a member, over the fake guest.
#include "agent/guestagent/ring/quiesced_member.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::HasSubstr;

// Every member in these tests is a snapshot of this one folder; the member's own path is kMember.
constexpr char kArea[] = "/var/lib/pelmor/data/notes";
// The primary container is web on port 8080, and Holding checks that the adapter is handed exactly
// that port and the container name pelmor-notes-web.
constexpr char kManifest[] =
    R"({"name":"notes","version":"1","containers":[{"name":"web","image":"ghcr.io/x/notes@)"
    R"(sha256:0000000000000000000000000000000000000000000000000000000000000000","mounts":)"
    R"([{"tier":"data","dir":"config","path":"/config"}],"primary":true,"port":8080,)"
    R"("healthPath":"/"}],"size":10,"installedSize":20})";
// A full path in the ring folder, ending in notes-clock-20240101T000000Z; the sidecar lies beside
// it at this path plus .json.
const std::string kMember =
    manifest::SnapshotMember("notes", "clock", testing::FakeClock::kDefaultStart);

// notes' data group in place under its tier parent.
std::string QgroupTree() {
  return fmt::format(
      "Qgroupid Referenced Exclusive Max referenced Parent Path\n"
      "-------- ---------- --------- -------------- ------ ----\n"
      "{} 0 0 none - <0 member qgroups>\n"
      "{} 0 0 none {} {}<1 member qgroup >\n",
      parentQgroup(1), appQgroup(1, "notes"), parentQgroup(1), parentQgroup(1));
}

std::string Sidecar(std::string consistency) {
  manifest::SnapshotMeta meta;
  meta.app = "notes";
  meta.trigger = "clock";
  meta.taken_at = testing::FakeClock::kDefaultStart;
  meta.consistency = std::move(consistency);
  meta.manifest = kManifest;
  return *base::EncodeJson(meta);
}

// Answers the btrfs commands from a fake guest, so that a test sees the outcome in the returned
// result, in the sidecar read back by Consistency and in the count in releases_. Times(0) does not
// forbid a call here: the tests run these commands and depend on the replies.
class MemberTest : public ::testing::Test {
 public:
  void SetUp() override {
    fake_.AddDir(kRingDir);
    fake_.AddFile("/var/lib/pelmor/.apps/notes.json", kManifest);
    fake_.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
        .Times(0)
        .Output(QgroupTree());
    // Exit code 1 says that no subvolume is at the path. takeSnapshot refuses to go on when this
    // command succeeds, so a taking over fake_ needs the failure.
    fake_.runner.ExpectPrefix({"btrfs", "subvolume", "show"}).Times(0).ExitCode(1);
    fake_.runner.ExpectPrefix({"btrfs", "subvolume", "snapshot"})
        .Times(0)
        .Reply([this](const testing::RecordedCall& call) {
          // The last argument is the new member's path; an empty file there stands for the
          // subvolume.
          fake_.AddFile(call.argv.back(), "");
          return base::RunResult{};
        });
    fake_.runner.ExpectPrefix({"btrfs", "subvolume", "delete"}).Times(0);
    fake_.runner.ExpectPrefix({"sync"}).Times(0);
    fake_.runner.ExpectPrefix({"rm"}).Times(0);
    env_.run_dir = run_.path();
    env_.log = logs_.log();
    // Held by pointer, so a hook that a test sets on adapters_ later, as Holding does, is seen
    // through env_.
    env_.adapters = &adapters_;
  }

  base::Result<QuiescedResult> Take(std::string sidecar, std::vector<std::string> sweep = {}) {
    return quiescedMember(ctx_, fake_, env_, MakeRunChecked(ctx_, fake_),
                          {kArea, kMember, std::move(sidecar), std::move(sweep), "notes"});
  }
  std::string Consistency() {
    auto meta =
        base::DecodeJson<manifest::SnapshotMeta>(fake_.File(kMember + ".json").value_or(""));
    return meta ? meta->consistency : "(no sidecar)";
  }
  // An adapter whose release answers `held` (or fails), counting its calls.
  void Holding(base::Result<bool> answer) {
    adapters_.quiesce = [this, answer](const base::Context&, Executor&, std::int64_t port,
                                       const std::string& container, const manifest::Manifest&) {
      EXPECT_EQ(port, 8080);
      EXPECT_EQ(container, "pelmor-notes-web");
      // The hold itself always succeeds here; only the answer to letting go differs between cases.
      return base::Result<Release>([this, answer](const base::Context&) {
        ++releases_;
        return answer;
      });
    };
  }

  base::Context ctx_ = base::Context::Background();
  testing::FakeExecutor fake_;
  testing::TempDir run_;
  testing::LogCapture logs_;
  RingAdapters adapters_ = AdapterSwitch();
  RingEnv env_;
  int releases_ = 0;
};

// quiescedMember parses the sidecar before it runs any command. An empty one is refused here,
// although takeSnapshot accepts it, as the last test shows.
TEST_F(MemberTest, ABadSidecarFailsBeforeAnyHoldOrSnapshot) {
  Holding(true);
  for (const char* sidecar : {"", "not json"}) {
    base::Result<QuiescedResult> taken = Take(sidecar);
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().message(),
                ::testing::StartsWith("the member's sidecar does not parse: "));
  }
  EXPECT_EQ(releases_, 0);
  EXPECT_TRUE(fake_.runner.Commands().empty());
}

// The sidecar claims quiesced, but nothing holds this app still, so the written label becomes
// crash and both durations stay zero. The zero durations are left out of the JSON.
TEST_F(MemberTest, WithoutAnAdapterTheMemberIsCrashConsistentAndSaysWhy) {
  base::Result<QuiescedResult> taken = Take(Sidecar("quiesced"), {"ignored/entry"});
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(taken->held);
  EXPECT_EQ(taken->why, "apps: notes has no way to hold still");
  EXPECT_EQ(taken->acquire.count(), 0);
  EXPECT_EQ(taken->hold.count(), 0);
  EXPECT_EQ(Consistency(), "crash");
  EXPECT_EQ(*base::EncodeJson(*taken),
            R"({"held":false,"why":"apps: notes has no way to hold still"})");
}

// The label rests on the release and not on the hold: true makes the member quiesced, while false
// or an error makes it crash-consistent. In all three cases the taking itself succeeds, and the
// cause goes into why.
TEST_F(MemberTest, WhatTheReleaseAnswersDecidesTheLabel) {
  struct Case {
    base::Result<bool> release;
    bool held;
    std::string why;
  };
  const std::vector<Case> cases = {
      {true, true, ""},
      {false, false, "the app resumed writing before the snapshot finished"},
      {base::Fail(base::Error("timed out")), false,
       "the app could not be released cleanly: timed out"},
  };
  for (const Case& c : cases) {
    fake_.runner.ExpectPrefix({"btrfs", "subvolume", "show"}).Times(0).ExitCode(1);
    (void)fake_.Remove(kMember);
    (void)fake_.Remove(kMember + ".json");
    releases_ = 0;
    Holding(c.release);
    // Passing crash makes the first case prove that the label is raised to quiesced and not just
    // kept.
    base::Result<QuiescedResult> taken = Take(Sidecar("crash"));
    ASSERT_TRUE(taken) << c.why;
    EXPECT_EQ(taken->held, c.held) << c.why;
    EXPECT_EQ(taken->why, c.why);
    EXPECT_EQ(Consistency(), c.held ? "quiesced" : "crash") << c.why;
    EXPECT_EQ(releases_, 1) << c.why;
  }
}

// The release has to run on the failure path too, or the app would stay on hold after the error is
// returned. No sidecar may be written for a member that was not made.
TEST_F(MemberTest, AFailedSnapshotStillReleasesOnce) {
  Holding(true);
  fake_.runner.ExpectPrefix({"btrfs", "subvolume", "snapshot"}).ExitCode(1).Output("exists\n");
  fake_.runner.ExpectPrefix({"btrfs", "subvolume", "snapshot"});  // never reached
  // The first snapshot expectation answers before the new one: put the failing one first.
  testing::FakeExecutor failing;
  failing.AddFile("/var/lib/pelmor/.apps/notes.json", kManifest);
  failing.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
      .Times(0)
      .Output(QgroupTree());
  failing.runner.ExpectPrefix({"btrfs", "subvolume", "snapshot"}).ExitCode(1).Output("exists\n");
  // env_ still leads to adapters_, so this hold is counted in releases_ although the commands go
  // to another executor.
  base::Result<QuiescedResult> taken =
      quiescedMember(ctx_, failing, env_, MakeRunChecked(ctx_, failing),
                     {kArea, kMember, Sidecar("crash"), {}, "notes"});
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), HasSubstr("btrfs subvolume snapshot -r -i "));
  EXPECT_THAT(taken.error().message(), HasSubstr(": exit status 1: exists"));
  EXPECT_EQ(releases_, 1);
  EXPECT_FALSE(failing.File(kMember + ".json"));
}

// Without a hold the report shows held=false, two zero durations and the cause; the time in the
// name is the one passed in.
TEST_F(MemberTest, TheClockFlagsReport) {
  base::Result<std::string> took =
      TakeClockMember(ctx_, fake_, env_, "notes", testing::FakeClock::kDefaultStart);
  ASSERT_TRUE(took) << took.error().message();
  EXPECT_EQ(*took,
            "took notes-clock-20240101T000000Z (held=false acquire_ms=0 hold_ms=0 apps: notes has "
            "no way to hold still)");
  EXPECT_EQ(Consistency(), "crash");
}

TEST_F(MemberTest, TakingRefusesAnExistingMemberAndNeverLeavesAnUnlabelledOne) {
  const RunCheckedFunc run = MakeRunChecked(ctx_, fake_);
  testing::FakeExecutor existing;
  // A show that succeeds means the path is taken, so it is the only command run before the
  // refusal.
  existing.runner.ExpectPrefix({"btrfs", "subvolume", "show"});
  EXPECT_EQ(takeSnapshot(ctx_, existing, MakeRunChecked(ctx_, existing), kArea, kMember, "{}")
                .error()
                .message(),
            "snapshot " + kMember + " already exists -- refusing to replace a ring member");
  EXPECT_EQ(existing.runner.Commands().size(), 1u);

  // A sidecar that cannot be written takes the member away again.
  fake_.FailWrite(kMember + ".json", base::Error("disk full"));
  // The snapshot is made before its sidecar is written, so a failed write leaves a member with no
  // label; deleting it must be the last command.
  base::Status failed = takeSnapshot(ctx_, fake_, run, kArea, kMember, Sidecar("crash"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write snapshot sidecar (the member was removed): disk full");
  EXPECT_THAT(fake_.runner.Commands().back(),
              ::testing::ElementsAre("btrfs", "subvolume", "delete", kMember));
  fake_.runner.ExpectPrefix({"btrfs", "subvolume", "delete"}).ExitCode(1).Output("busy\n");
  fake_.runner.ExpectPrefix({"btrfs", "subvolume", "show"}).ExitCode(1);
  // When the removal fails as well, the message carries both errors, since the member now stays
  // behind. The expected text also shows that the newline after busy is trimmed.
  testing::FakeExecutor stuck;
  stuck.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
      .Times(0)
      .Output(QgroupTree());
  stuck.runner.ExpectPrefix({"btrfs", "subvolume", "show"}).ExitCode(1);
  stuck.runner.ExpectPrefix({"btrfs", "subvolume", "snapshot"});
  stuck.runner.ExpectPrefix({"btrfs", "subvolume", "delete"}).ExitCode(1).Output("busy\n");
  stuck.FailWrite(kMember + ".json", base::Error("disk full"));
  EXPECT_EQ(takeSnapshot(ctx_, stuck, MakeRunChecked(ctx_, stuck), kArea, kMember, "{}")
                .error()
                .message(),
            "write snapshot sidecar: disk full; AND the unlabelled member could not be removed: "
            "btrfs subvolume delete " +
                kMember + ": exit status 1: busy");

  // An empty sidecar: the member is taken and never offered.
  fake_.FailWrite(kMember + ".json", std::nullopt);
  // The write failure is lifted first. Without sidecar text the snapshot still succeeds, but
  // listMembers skips the member, so data.members answers an empty list and not an error.
  ASSERT_TRUE(takeSnapshot(ctx_, fake_, run, kArea, kMember, ""));
  EXPECT_TRUE(listMembers(ctx_, fake_, "notes", base::Logf())->empty());
  EXPECT_EQ(testing::CallVerb(fake_, "data.members", R"({"app":"notes"})").payload, "[]");
  // An unsafe app name is an error, unlike an app that has nothing to offer.
  EXPECT_EQ(testing::CallVerb(fake_, "data.members", R"({"app":"../x"})").error,
            R"(app: unsafe unit filename "../x")");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
