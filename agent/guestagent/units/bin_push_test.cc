/*
 * These tests drive the push through its public entry points, HandleBin, BinStartup and BinCommit,
 * on real files in a temporary folder and with a fake executor in place of systemctl and
 * systemd-run. Stage puts programs in place through the real verb, while Write plants the files
 * and markers that an earlier agent or the launcher would have left. The checks then compare error
 * texts, log lines, the files that remain and the commands that were expected. Together they
 * follow a set from its chunks through test launch and activation to a discarded, refused or
 * committed trial.
 */
#include "agent/guestagent/units/bin_push.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/guestagent/client/records_push.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/quote.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

const base::Context kCtx = base::Context::Background();

// Uses the same hasher and lower-case hex as the code under test, so its result can serve as the
// digest a chunk carries.
std::string Sha(std::string_view data) {
  crypto::Sha256Hasher hasher;
  hasher.Update(data);
  return crypto::HexEncode(hasher.Finish());
}

class BinPushTest : public ::testing::Test {
 protected:
  // The record is encoded to JSON first, so each call also passes through the decoding in
  // HandleBin.
  base::Status Call(std::string_view verb, const auto& record) {
    return HandleBin(kCtx, fake, dirs, verb, base::RawJson{*base::EncodeJson(record)});
  }
  // One chunk that is both first and last: sequence 0 truncates, and the last flag has it checked
  // and renamed to .next at once.
  base::Status Stage(const std::string& name, std::string_view data) {
    return Call("bin.stage",
                BinChunk{name, 0, base::Bytes(data.begin(), data.end()), true, Sha(data)});
  }
  bool Exists(std::string_view relative) { return std::filesystem::exists(dir.Path(relative)); }
  void Write(std::string_view relative, std::string_view data) { dir.WriteFile(relative, data); }
  // The lines of all calls in a test gather in one vector, which is why some checks look only at
  // its end.
  base::Logf Log() {
    return base::Logf([this](std::string_view line) { lines.emplace_back(line); });
  }

  testing::TempDir dir;
  // Built from dir, so it must stay declared after it. The run folder does not exist until
  // something is written there.
  BinDirs dirs{dir.Path("bin"), dir.Path("run")};
  testing::FakeExecutor fake;
  std::vector<std::string> lines;
};

TEST_F(BinPushTest, StagesChunksAndChecksTheDigest) {
  // Chunk 0 must truncate this leftover; appending to it would change the bytes and fail the
  // digest.
  Write("bin/pelmor-dashboard.part", "stale bytes of an interrupted push");
  const std::string program = "#!/bin/sh\necho new\n";
  // The 19 bytes are sent as 5 and 14, with the digest of the whole only on the second chunk.
  ASSERT_TRUE(
      Call("bin.stage", BinChunk{"pelmor-dashboard", 0,
                                 base::Bytes(program.begin(), program.begin() + 5), false, ""}));
  ASSERT_TRUE(Call("bin.stage",
                   BinChunk{"pelmor-dashboard", 1, base::Bytes(program.begin() + 5, program.end()),
                            true, Sha(program)}));
  EXPECT_FALSE(Exists("bin/pelmor-dashboard.part"));
  EXPECT_EQ(dir.ReadFile("bin/pelmor-dashboard.next"), program);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("bin/pelmor-dashboard.next").c_str(), &st), 0);
  // The launcher must be able to run the staged file, so the mode is checked in full, not just the
  // owner's bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The right digest in the wrong case, to show that the texts are compared as they are.
  std::string upper = Sha("x");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string mismatch = "bin.stage: pelmor-dashboard: sha256 " + Sha("x") + ", want ";
  struct Case {
    std::string name;
    std::string digest;
    std::string error;
  } cases[] = {
      {"pelmor-dashboard", "", "bin.stage: the last chunk names no sha256"},
      {"pelmor-dashboard", "abc", mismatch + "abc"},
      {"pelmor-dashboard", upper, mismatch + upper},  // the comparison is exact
      {"sshd", Sha("x"), "bin.stage: \"sshd\" is not a binary this guest can be dressed with"},
  };
  // Each case sends the single byte x as a complete stage. The first three write a .part and must
  // remove it again; "sshd" is refused before any file is touched.
  for (const Case& c : cases) {
    base::Status staged = Call("bin.stage", BinChunk{c.name, 0, base::Bytes{'x'}, true, c.digest});
    ASSERT_FALSE(staged) << c.digest;
    EXPECT_EQ(staged.error().message(), c.error);
    EXPECT_FALSE(Exists("bin/pelmor-dashboard.part"));
    EXPECT_EQ(dir.ReadFile("bin/pelmor-dashboard.next"), program);  // the older stage stays
  }
}

// The digest taken beside the chunks vouches only for a file it saw whole: bytes that came in
// beside the stage, or chunks written by an agent that restarted within it, are read back.
TEST_F(BinPushTest, TheDigestOfTheChunksCoversOnlyTheFileItSaw) {
  // Leaves the sequence number, the last flag and the digest to the caller, so a stage can be
  // broken off or begun in the middle.
  auto chunk = [](int64_t seq, std::string_view data, bool last, std::string sha) {
    return BinChunk{"pelmor-dashboard", seq, base::Bytes(data.begin(), data.end()), last,
                    std::move(sha)};
  };
  ASSERT_TRUE(Call("bin.stage", chunk(0, "abc", false, "")));
  {
    // One byte slips in between two requests: the file has 4 bytes where the chunks account for 3,
    // and ends with 7 where they make 6. The error must therefore name the digest of "abcXdef",
    // which only reading the file can give.
    std::ofstream out(dir.Path("bin/pelmor-dashboard.part"), std::ios::app);
    out << "X";
  }
  base::Status changed = Call("bin.stage", chunk(1, "def", true, Sha("abcdef")));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            fmt::format("bin.stage: pelmor-dashboard: sha256 {}, want {}", Sha("abcXdef"),
                        Sha("abcdef")));
  EXPECT_FALSE(Exists("bin/pelmor-dashboard.next"));

  // The failed stage removed its .part, so this one stands in for it. Chunk 1 then arrives with no
  // chunk 0 seen in this stage, and the file must still pass by being read back.
  Write("bin/pelmor-dashboard.part", "abc");  // the chunk an agent before this one wrote
  ASSERT_TRUE(Call("bin.stage", chunk(1, "def", true, Sha("abcdef"))));
  EXPECT_EQ(dir.ReadFile("bin/pelmor-dashboard.next"), "abcdef");
}

TEST_F(BinPushTest, FailedTestLaunchDiscardsTheWholeSet) {
  ASSERT_TRUE(Stage("pelmor-dashboard", "d"));
  ASSERT_TRUE(Stage("pelmor-guest-agent", "a"));
  Write("bin/pelmor-reverse-proxy.part", "half");
  Write("bin/RELEASE.next", "v1\n");
  Write("run/pelmor-dashboard.update", "");

  // The reverse proxy has a .part but no .next, which does not count as staged. The dashboard
  // comes first in the list and is staged, yet must not be launched either.
  base::Status unstaged = Call("bin.test", BinTest{{"pelmor-dashboard", "pelmor-reverse-proxy"}});
  ASSERT_FALSE(unstaged);
  EXPECT_TRUE(
      unstaged.error().message().starts_with("bin.test: pelmor-reverse-proxy is not staged: stat "))
      << unstaged.error().message();
  EXPECT_TRUE(fake.runner.Commands().empty());  // nothing ran

  // The first launch succeeds and the second exits with 1, so the failure comes after a program
  // has already passed. The padding around its output must be trimmed from the message.
  fake.runner.Expect({dir.Path("bin/pelmor-dashboard.next"), "--test-launch"});
  fake.runner.Expect({dir.Path("bin/pelmor-guest-agent.next"), "--test-launch"})
      .Output("  no control port\n")
      .ExitCode(1);
  base::Status tested = Call("bin.test", BinTest{{"pelmor-dashboard", "pelmor-guest-agent"}});
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().message(),
            "bin.test: pelmor-guest-agent failed its test launch: exit status 1: no control port");
  // The dashboard that passed, the half-sent proxy that was never named, the release id and the
  // marker must all be gone.
  for (const char* gone :
       {"bin/pelmor-dashboard.next", "bin/pelmor-guest-agent.next", "bin/pelmor-reverse-proxy.part",
        "bin/RELEASE.next", "run/pelmor-dashboard.update"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_EQ(Call("bin.test", BinTest{}).error().message(), "bin.test: nothing to test");
}

TEST_F(BinPushTest, ActivateChecksThenArmsAndSchedulesTheRestart) {
  ASSERT_TRUE(Stage("pelmor-dashboard", "d"));
  // The id is checked before the names, so these calls fail on it although the set also lacks the
  // agent.
  for (const char* bad : {"", "v 1", "v/1", "v\n1"}) {
    EXPECT_EQ(Call("bin.activate", BinActivation{bad, {"pelmor-dashboard"}}).error().message(),
              "bin.activate: bad release id " + base::Quote(bad));
  }
  // The dashboard is staged and the id is good, so only the missing agent can stop this call.
  EXPECT_EQ(Call("bin.activate", BinActivation{"v1", {"pelmor-dashboard"}}).error().message(),
            "bin.activate: the set does not include pelmor-guest-agent, whose restart is the "
            "trial");
  // Refused activations leave no trace; not even the run folder is created.
  EXPECT_FALSE(Exists("bin/RELEASE.next"));
  EXPECT_FALSE(Exists("run"));

  ASSERT_TRUE(Stage("pelmor-guest-agent", "a"));
  fake.runner.Expect({"systemd-run", "--quiet", "--collect", "--on-active=1",
                      "--timer-property=AccuracySec=100ms", "systemctl", "restart",
                      "pelmor-guest-agent.service"});
  ASSERT_TRUE(
      Call("bin.activate", BinActivation{"v2", {"pelmor-dashboard", "pelmor-guest-agent"}}));
  EXPECT_EQ(dir.ReadFile("bin/RELEASE.next"), "v2\n");
  EXPECT_TRUE(Exists("run/pelmor-dashboard.update"));
  EXPECT_TRUE(Exists("run/pelmor-guest-agent.update"));
  // Only named programs are armed, so the proxy gets no marker.
  EXPECT_FALSE(Exists("run/pelmor-reverse-proxy.update"));
  EXPECT_TRUE(fake.runner.Verify());
}

TEST_F(BinPushTest, RestartBeforeActivationDiscardsAndPutsTrialWebUnitsBack) {
  ASSERT_TRUE(Stage("pelmor-reverse-proxy", "p"));
  ASSERT_TRUE(Stage("pelmor-guest-agent", "a"));
  // No .ran marker exists for the agent, so its word reads as "unknown" and BinStartup takes the
  // path that cleans up. The proxy's marker says it still runs the staged binary.
  Write("run/pelmor-reverse-proxy.ran", "trial\n");
  // The proxy is active on the trial binary and gets its restart. The dashboard answers
  // "inactive", so nothing more is asked of it.
  fake.runner.Expect({"systemctl", "is-active", "pelmor-reverse-proxy.service"}).Output("active\n");
  fake.runner.Expect({"systemctl", "reset-failed", "pelmor-reverse-proxy.service"});
  fake.runner.Expect({"systemctl", "try-restart", "pelmor-reverse-proxy.service"});
  fake.runner.Expect({"systemctl", "is-active", "pelmor-dashboard.service"})
      .Output("inactive\n")
      .ExitCode(3);
  ASSERT_TRUE(BinStartup(kCtx, fake, dirs, Log()));
  // The programs are listed in push-set order, whatever order they were staged in.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "bin: a staged set (pelmor-reverse-proxy, pelmor-guest-agent) was left "
                       "behind by a trial that did not commit: discarding it and putting both web "
                       "units back on the committed binaries"}));
  EXPECT_FALSE(Exists("bin/pelmor-reverse-proxy.next"));
  EXPECT_FALSE(Exists("bin/pelmor-guest-agent.next"));
  EXPECT_TRUE(fake.runner.Verify());
}

TEST_F(BinPushTest, TrialWithoutWebUnitsPassesAndCommitsWhatIsStaged) {
  ASSERT_TRUE(Stage("pelmor-dashboard", "dashboard v2"));
  ASSERT_TRUE(Stage("pelmor-guest-agent", "agent v2"));  // no reverse proxy in this set
  // A committed proxy with no .next beside it; the commit must leave it alone.
  Write("bin/pelmor-reverse-proxy", "proxy v1");
  Write("bin/RELEASE.next", "v2\n");
  // The spaces and the newline must be trimmed for this to count as a trial.
  Write("run/pelmor-guest-agent.ran", " trial \n");
  Write("run/pelmor-dashboard.update", "");
  // Both web units are down, so the trial checks neither and passes without a restart.
  fake.runner.ExpectPrefix({"systemctl", "is-active"}).Output("inactive\n").ExitCode(3).Times(2);
  // This reset belongs to BinCommit and names both web units, even though the proxy is not in the
  // set.
  fake.runner.Expect(
      {"systemctl", "reset-failed", "pelmor-reverse-proxy.service", "pelmor-dashboard.service"});
  ASSERT_TRUE(BinStartup(kCtx, fake, dirs, Log()));
  BinCommit(kCtx, fake, dirs, Log());
  // The proxy's missing .next is skipped without a line of its own, and the list holds only what
  // was renamed.
  EXPECT_EQ(lines.back(), "bin: committed v2: pelmor-dashboard pelmor-guest-agent");
  EXPECT_EQ(lines[lines.size() - 2],
            "bin: trial of v2: verdict PASS; opening the port, then committing before anything "
            "is served");
  EXPECT_EQ(dir.ReadFile("bin/pelmor-dashboard"), "dashboard v2");
  EXPECT_EQ(dir.ReadFile("bin/pelmor-guest-agent"), "agent v2");
  EXPECT_EQ(dir.ReadFile("bin/pelmor-reverse-proxy"), "proxy v1");
  EXPECT_EQ(dir.ReadFile("bin/RELEASE"), "v2\n");
  EXPECT_FALSE(Exists("run/pelmor-guest-agent.ran"));
  EXPECT_FALSE(Exists("run/pelmor-dashboard.update"));
  EXPECT_TRUE(fake.runner.Verify());
}

TEST_F(BinPushTest, TrialIsRefusedWhenAWebProgramNeverGetsReady) {
  // No program is staged here: the verdict rests on the units and the markers, and this file only
  // supplies the name v3.
  Write("bin/RELEASE.next", "v3\n");
  Write("run/pelmor-guest-agent.ran", "trial");
  Write("run/pelmor-reverse-proxy.update", "");
  // The proxy is tried first and its failed restart ends the trial, so no command for the
  // dashboard is expected.
  fake.runner.Expect({"systemctl", "is-active", "pelmor-reverse-proxy.service"}).Output("active");
  fake.runner.Expect({"systemctl", "reset-failed", "pelmor-reverse-proxy.service"});
  fake.runner.Expect({"systemctl", "try-restart", "pelmor-reverse-proxy.service"})
      .Output("Job failed. See journalctl.\n")
      .ExitCode(1);
  base::Status verdict = BinStartup(kCtx, fake, dirs, Log());
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(),
            "bin: trial of v3 REFUSED: pelmor-reverse-proxy.service failed its real launch (exit "
            "status 1: Job failed. See journalctl.); it has reverted to the committed binary by "
            "its own restart, and this agent exits so the committed agent comes back");

  // Came up already, but on what it ran before.
  std::filesystem::remove(dir.Path("run/pelmor-reverse-proxy.update"));
  Write("run/pelmor-reverse-proxy.ran", "committed");
  // Without the .update marker no restart is issued. The unit is asked twice whether it is active,
  // passes both times, and is refused only because its .ran marker says "committed".
  fake.runner.ExpectPrefix({"systemctl", "is-active"}).Output("active").Times(2);
  verdict = BinStartup(kCtx, fake, dirs, Log());
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(),
            "bin: trial of v3 REFUSED: pelmor-reverse-proxy.service is active but running the "
            "committed binary, not the staged one -- its start failed and systemd restarted it "
            "onto what it ran before");
}

}  // namespace
}  // namespace pelmor::guestagent
