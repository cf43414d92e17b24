/*
 * Runs the dressing code against a fake guest, with release trees, the committed link and the mark
 * files on disk in a temporary folder. A test lays out releases, calls one function of dress.h,
 * and then checks the fake's recorded calls, the log lines and the marks left behind. The marks
 * carry the state between steps: a reverted mark made by one judgement changes which release the
 * next dressing wants. The rejoin tests hand the fake over to the code, so they observe it through
 * an outside flag or through the dresser that is returned.
 */
#include "agent/host/guest/dress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/guest/bring_up.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const base::Context kCtx = base::Context::Background();

// A guest that records what it is sent and answers as told.
class FakeDresser final : public Dresser {
 public:
  // Empty by default, so a fake left as it is stands for a guest on its firmware.
  std::string bundle;
  bool supports = true;
  std::string fail_stage;  // the program whose staging fails
  bool refuse_test = false;
  bool fail_activate = false;
  std::vector<std::string> calls;  // "stage NAME=BYTES", "test", "activate RELEASE"
  bool closed = false;
  bool* closed_elsewhere = nullptr;  // also set here, for a dresser the test gives away

  std::string Bundle() override { return bundle; }
  bool SupportsBinPush() override { return supports; }
  base::Status BinStage(const base::Context&, const std::string& name,
                        const guestagent::ProgramReader& reader) override {
    std::string bytes;
    // The tiny buffer makes the reader prove that it continues where it stopped:
    // "pelmor-dashboard@v2" is 19 bytes, so it takes at least seven reads and then one of zero
    // bytes to end the loop. A reader that started over on each call would never end it.
    std::vector<char> buffer(3);
    while (true) {
      base::Result<size_t> n = reader(buffer);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      bytes.append(buffer.data(), *n);
    }
    // Recorded before the failure is decided, so the program whose staging fails still appears in
    // `calls` as the last one tried.
    calls.push_back("stage " + name + "=" + bytes);
    if (name == fail_stage) return base::Fail(base::Error("frame too large"));
    return {};
  }
  base::Status BinTest(const base::Context&, const std::vector<std::string>& names) override {
    // Only the number of names is kept; the stage entries before it already show which programs
    // they were and in what order.
    calls.push_back("test " + std::to_string(names.size()));
    if (refuse_test) return base::Fail(base::Error("bin.test: pelmor-dashboard failed"));
    return {};
  }
  base::Status BinActivate(const base::Context&, const std::string& release,
                           const std::vector<std::string>&) override {
    calls.push_back("activate " + release);
    if (fail_activate) return base::Fail(base::Error("bin.activate: nothing to activate"));
    return {};
  }
  void Close() override {
    closed = true;
    // Once the fake is owned by the code under test it may be destroyed before the test looks, so
    // the flag has to live in the test itself.
    if (closed_elsewhere != nullptr) *closed_elsewhere = true;
  }
};

// Bundles in a layout folder, a fake guest and the log.
struct Bed {
  // Writes the three programs of a release with contents of the form NAME@RELEASE. The bytes a
  // stage call records therefore tell which tree they were read from, not just which program was
  // sent.
  void Release(const std::string& release, bool with_proxy = true) {
    for (const std::string& name : kDressNames) {
      if (name == "pelmor-reverse-proxy" && !with_proxy) continue;
      dir.WriteFile("agent/guest-" + release + "/bin/" + name, name + "@" + release);
    }
  }
  // Points agent/guest at a release. The link target is relative and so resolves inside the agent
  // folder, which must exist already: the tests call Release for some tree first. The old link is
  // removed because creating a symlink over an existing name fails; removing it leaves the tree it
  // pointed to alone. The release committed need not have a tree.
  void Commit(const std::string& release) {
    std::filesystem::remove(dir.Path("agent/guest"));
    std::filesystem::create_symlink("guest-" + release, dir.Path("agent/guest"));
  }
  std::string Mark(const std::string& file) {
    return std::filesystem::exists(dir.Path("agent/" + file)) ? dir.ReadFile("agent/" + file)
                                                              : "<none>";
  }
  // Each line is copied, since the view may not outlive the call. The logger keeps a pointer to
  // this Bed and must not be used after it is gone.
  base::Logf Log() {
    return base::Logf([this](std::string_view line) { lines.emplace_back(line); });
  }

  // Must stay ahead of `marks`, whose initializer asks it for a path: members are initialized in
  // the order they are declared.
  testing::TempDir dir;
  FileGuestMarks marks{dir.Path("agent")};
  FakeDresser guest;
  std::vector<std::string> lines;
};

// Inheriting from Bed gives each test a fresh folder, guest and log, and lets it use them without
// a prefix.
class DressTest : public ::testing::Test, public Bed {};

// For each way a single dressing can end, checks the outcome together with the exact calls and the
// last log line, so a step taken after a failure shows up as an extra call.
TEST_F(DressTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(Bed&)> setup;
    DressOutcome want;
    std::vector<std::string> calls;
    std::string line;  // the last log line; "" for none at all
  } cases[] = {
      {"no committed release", [](Bed&) {}, DressOutcome::kUnchanged, {}, ""},
      {"already dressed",
       [](Bed& t) {
         t.Release("v2");
         t.Commit("v2");
         t.guest.bundle = "v2";
       },
       DressOutcome::kUnchanged,
       {},
       ""},
      {"firmware guest",
       [](Bed& t) {
         t.Release("v2");
         t.Commit("v2");
         // The guest reports no release and offers no push commands, so nothing may be sent to it
         // even though v2 is committed.
         t.guest.supports = false;
       },
       DressOutcome::kFirmware,
       {},
       "guest bundle: the guest runs its firmware and cannot be dressed (no "
       "bin.stage/bin.test/bin.activate); host holds v2"},
      {"a program missing on the host",
       [](Bed& t) {
         // The dashboard comes first in the push order and is staged before the gap is met at the
         // second program. The guest agent is then not tried, and neither test nor activation
         // follows.
         t.Release("v2", /*with_proxy=*/false);
         t.Commit("v2");
         t.guest.bundle = "v1";
       },
       DressOutcome::kFailed,
       {"stage pelmor-dashboard=pelmor-dashboard@v2"},
       "has no pelmor-reverse-proxy"},
      {"staging fails",
       [](Bed& t) {
         t.Release("v2");
         t.Commit("v2");
         // The last program fails, so all three stagings are recorded but no "test 3" comes after
         // them: an incomplete set is not launched.
         t.guest.fail_stage = "pelmor-guest-agent";
       },
       DressOutcome::kFailed,
       {"stage pelmor-dashboard=pelmor-dashboard@v2",
        "stage pelmor-reverse-proxy=pelmor-reverse-proxy@v2",
        "stage pelmor-guest-agent=pelmor-guest-agent@v2"},
       "guest bundle: staging pelmor-guest-agent failed (frame too large); the guest stays on its "
       "firmware"},
      {"test launch refused",
       [](Bed& t) {
         t.Release("v2");
         t.Commit("v2");
         // A refusal is the guest's verdict on the release and has an outcome of its own; the
         // staging and activation failures in the rows around it give kFailed.
         t.guest.refuse_test = true;
       },
       DressOutcome::kRefused,
       {"stage pelmor-dashboard=pelmor-dashboard@v2",
        "stage pelmor-reverse-proxy=pelmor-reverse-proxy@v2",
        "stage pelmor-guest-agent=pelmor-guest-agent@v2", "test 3"},
       "guest bundle: PUSH REFUSED -- v2's set failed the guest's test launch (bin.test: "
       "pelmor-dashboard failed); nothing was armed, the guest stays on its firmware, and v2 will "
       "not be pushed again"},
      {"activation fails",
       [](Bed& t) {
         t.Release("v2");
         t.Commit("v2");
         t.guest.bundle = "v1";
         // The test launch has passed, so the failure counts against the push and not as a
         // refusal. The guest still reports v1, and that is what the log line names.
         t.guest.fail_activate = true;
       },
       DressOutcome::kFailed,
       {"stage pelmor-dashboard=pelmor-dashboard@v2",
        "stage pelmor-reverse-proxy=pelmor-reverse-proxy@v2",
        "stage pelmor-guest-agent=pelmor-guest-agent@v2", "test 3", "activate v2"},
       "guest bundle: activating v2 failed (bin.activate: nothing to activate); the guest stays "
       "on v1"},
      {"pushed",
       [](Bed& t) {
         t.Release("v2");
         t.Commit("v2");
         // The expected line stops before the elapsed time, which differs from run to run.
         t.guest.bundle = "v1";
       },
       DressOutcome::kPushed,
       {"stage pelmor-dashboard=pelmor-dashboard@v2",
        "stage pelmor-reverse-proxy=pelmor-reverse-proxy@v2",
        "stage pelmor-guest-agent=pelmor-guest-agent@v2", "test 3", "activate v2"},
       "guest bundle: v2 staged, proven and activated in "},
      {"committed reverted, no good release, firmware guest",
       [](Bed& t) {
         // The guest does support pushing here, but with v2 reverted and no good mark there is
         // nothing to push. The outcome is thus kUnchanged rather than kFirmware, and the log says
         // why.
         t.Release("v2");
         t.Commit("v2");
         (void)t.marks.MarkGuestReverted("v2");
       },
       DressOutcome::kUnchanged,
       {},
       "guest bundle: v2 reverted before and there is no earlier good bundle; the guest stays on "
       "its firmware"},
      {"committed reverted: the good release instead",
       [](Bed& t) {
         // v1 needs a tree both to be marked good and to be read from. The "@v1" bytes in the
         // expected calls show that the fallback reads its own tree and does not follow the
         // committed link to v2.
         t.Release("v1");
         t.Release("v2");
         t.Commit("v2");
         (void)t.marks.MarkGuestGood("v1");
         (void)t.marks.MarkGuestReverted("v2");
       },
       DressOutcome::kPushed,
       {"stage pelmor-dashboard=pelmor-dashboard@v1",
        "stage pelmor-reverse-proxy=pelmor-reverse-proxy@v1",
        "stage pelmor-guest-agent=pelmor-guest-agent@v1", "test 3", "activate v1"},
       "guest bundle: v1 staged, proven and activated in "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Bed for each row, so that marks and links left by one case cannot decide the next.
    Bed t;
    c.setup(t);
    EXPECT_EQ(dressGuest(kCtx, t.marks, t.guest, t.Log()), c.want);
    EXPECT_EQ(t.guest.calls, c.calls);
    if (c.line.empty()) {
      EXPECT_THAT(t.lines, ElementsAre());
    } else {
      // Guards the call to back() below, which is undefined on an empty vector.
      ASSERT_FALSE(t.lines.empty());
      EXPECT_THAT(t.lines.back(), HasSubstr(c.line));
    }
  }
}

// The judgement compares the release the guest reports with the one pushed: v2 against v2 earns
// the good mark, while firmware against v3 earns the reverted mark.
TEST_F(DressTest, MarksFollowTheJudgement) {
  Release("v1");
  Release("v2");
  Commit("v2");
  EXPECT_EQ(guestBundleRelease(marks), "v2");
  guest.bundle = "v2";
  EXPECT_TRUE(judgeDress(marks, guest, "v2", Log()));
  EXPECT_EQ(Mark("guest.good"), "v2\n");
  EXPECT_EQ(lines.back(), "guest bundle: the guest runs v2 (dressed)");

  // v3 has no tree here. A release can be marked reverted without one, unlike the good mark tried
  // on v9 below.
  guest.bundle = "";
  EXPECT_FALSE(judgeDress(marks, guest, "v3", Log()));
  EXPECT_EQ(Mark("guest.reverted"), "v3\n");
  EXPECT_THAT(lines.back(),
              HasSubstr("PUSH REVERTED -- the guest came back on its firmware, not v3"));
  // A tree that is not there cannot be marked good.
  base::Status bad = marks.MarkGuestGood("v9");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("selfupdate: tree " + dir.Path("agent/guest-v9") +
                                               " is not a directory ("));
}

// A good release that is refused in its turn is good no more: the next bring-up dresses with the
// committed release once, not with two refused ones.
TEST_F(DressTest, RefusingTheGoodReleaseForgetsIt) {
  Release("v1");
  // v2 is committed without a tree, so the link dangles; choosing the wanted release has to work
  // from the release name alone.
  Commit("v2");
  ASSERT_TRUE(marks.MarkGuestGood("v1"));
  recordRefusal(marks, "v1", Log());
  EXPECT_EQ(Mark("guest.reverted"), "v1\n");
  EXPECT_EQ(Mark("guest.good"), "<none>");
  EXPECT_EQ(guestWant(marks).release, "v2");
}

// The first pass pushes v2 to a guest on v1, which comes back on v1, so v2 is marked reverted. The
// second pass then wants v1, finds it already running and stops, which is why one rejoin is
// enough.
TEST_F(DressTest, RejoinAfterARevertDressesWithTheGoodRelease) {
  Release("v1");
  Release("v2");
  Commit("v2");
  ASSERT_TRUE(marks.MarkGuestGood("v1"));
  auto first = std::make_unique<FakeDresser>();
  first->bundle = "v1";
  bool first_closed = false;
  first->closed_elsewhere = &first_closed;
  int rejoins = 0;
  Rejoin rejoin = [&rejoins](const base::Context&) -> base::Result<std::unique_ptr<Dresser>> {
    ++rejoins;
    auto next = std::make_unique<FakeDresser>();
    next->bundle = "v1";  // fell back from v2
    return std::unique_ptr<Dresser>(std::move(next));
  };
  auto rejoined = dressAndRejoinWith(kCtx, marks, std::move(first), rejoin, Log());
  ASSERT_TRUE(rejoined) << rejoined.error().message();
  EXPECT_EQ(rejoins, 1);
  EXPECT_TRUE(first_closed);
  EXPECT_EQ(Mark("guest.reverted"), "v2\n");
  EXPECT_EQ(Mark("guest.good"), "v1\n");
  // The second pass finds the guest on the good release: nothing more is pushed.
  EXPECT_TRUE(static_cast<FakeDresser&>(**rejoined).calls.empty());
}

TEST_F(DressTest, AGuestThatDoesNotComeBackIsMarkedAndLeftToRecovery) {
  Release("v2");
  Commit("v2");
  Rejoin rejoin = [](const base::Context&) -> base::Result<std::unique_ptr<Dresser>> {
    return base::Fail(base::Error("context deadline exceeded"));
  };
  // The fake starts on its firmware and accepts the push of v2, so the failure comes from the
  // rejoin alone. The mark is expected even though no guest was there to be judged.
  auto rejoined = dressAndRejoinWith(kCtx, marks, std::make_unique<FakeDresser>(), rejoin, Log());
  ASSERT_FALSE(rejoined);
  EXPECT_EQ(rejoined.error().message(),
            "guest bundle: the guest did not come back after the push: context deadline exceeded");
  EXPECT_TRUE(rejoined.error().Is(kErrNoChannel));
  EXPECT_EQ(Mark("guest.reverted"), "v2\n");
}

TEST_F(DressTest, OneAlertPerRevertedRelease) {
  testing::ProbeNotifier notifier;
  // Holds the release last alerted between calls, as the observe loop would. It starts empty, and
  // with no reverted mark yet the first call raises nothing.
  std::string last;
  alertGuestRevert(kCtx, marks, &notifier, Log(), last);
  EXPECT_TRUE(notifier.Got().empty());
  ASSERT_TRUE(marks.MarkGuestReverted("v2"));
  // Five ticks over the same mark give one alert, because the first call stores v2 in `last`.
  for (int tick = 0; tick < 5; ++tick) alertGuestRevert(kCtx, marks, &notifier, Log(), last);
  ASSERT_EQ(notifier.Got().size(), 1u);
  EXPECT_EQ(notifier.Got()[0].key, "upgrade-rolled-back:guest-bundle-push");
  EXPECT_EQ(notifier.Got()[0].title, "Pelmor: guest bundle push failed");
  EXPECT_EQ(notifier.Got()[0].body,
            "this machine: guest bundle push to v2 failed and rolled back — the VM refused v2's "
            "bundle (a staged copy failed its test launch, or the trial did not pass); the VM runs "
            "its firmware and the machine will not read as converged until the next host release");
  // A different release no longer matches `last`, so it is announced in its turn.
  ASSERT_TRUE(marks.MarkGuestReverted("v3"));
  alertGuestRevert(kCtx, marks, &notifier, Log(), last);
  EXPECT_EQ(notifier.Got().size(), 2u);
  std::string restarted;  // a new run of the loop remembers nothing
  alertGuestRevert(kCtx, marks, &notifier, Log(), restarted);
  EXPECT_EQ(notifier.Got().size(), 3u);
}

}  // namespace
}  // namespace pelmor::host::internal
