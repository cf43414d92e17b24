// The identity's cases that need Linux: file modes, a file size limit and helper processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agent/host/core/identity.h"
#include "agent/host/core/identity_test_fixture.h"
#include "base/file_lock.h"
#include "base/process.h"
#include "testing/file_mode.h"
#include "testing/file_size_limit.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using pelmor::testing::ModeOf;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The first call mints into an empty data folder, the second meets the files it left. Both halves
// compare the files with the returned Config, so a value that is returned but not recorded, or the
// reverse, fails here.
TEST(MintIdentityTest, FirstStartMintsAndSecondReads) {
  pelmor::testing::TempDir dir;
  pelmor::testing::LogCapture capture;
  MapEnvironment env;
  Config minted = mintIdentity(ConfigIn(dir), env, capture.log()).value();

  const std::string state = dir.Path("state");
  std::string node_id = dir.ReadFile("state/node-id");
  std::string flock_id = dir.ReadFile("state/flock-id");
  std::string flock_name = dir.ReadFile("state/flock-name");
  // The pattern includes the newline that ends the recorded value; the values in the Config carry
  // none.
  EXPECT_THAT(node_id, MatchesRegex("pelmor-node-[0-9a-f]{6}\n"));
  EXPECT_THAT(
      flock_id,
      MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"));
  EXPECT_THAT(flock_name, MatchesRegex("[a-z]+-[a-z]+\n"));
  // The folder and the two id files are for their owner alone, while flock-name can be read by
  // other users.
  EXPECT_EQ(ModeOf(state), 0700u);
  EXPECT_EQ(ModeOf(state + "/node-id"), 0600u);
  EXPECT_EQ(ModeOf(state + "/flock-id"), 0600u);
  EXPECT_EQ(ModeOf(state + "/flock-name"), 0644u);

  // Drops the final newline so that the file's text can be compared with the Config and put into
  // the expected log lines.
  node_id.pop_back();
  flock_id.pop_back();
  flock_name.pop_back();
  EXPECT_EQ(minted.node, node_id);
  EXPECT_EQ(minted.flock_id, flock_id);
  EXPECT_EQ(minted.flock_name, flock_name);
  // ElementsAre also fixes the order and the count: one line for each minted value, first node-id,
  // then flock-id, then flock-name.
  EXPECT_THAT(capture.Lines(),
              ElementsAre("identity: this machine is " + node_id + " (recorded at " + state +
                              "/node-id -- keep this file; the replicated disk is keyed to it)",
                          "identity: this home's id is recorded at " + state +
                              "/flock-id -- keep this file to keep your address",
                          "identity: this install is called " + flock_name +
                              " -- that is the name it answers to on your network (" + state +
                              "/flock-name)"));

  // A later start reads the same values back and writes and logs nothing.
  capture.Clear();
  // The recorded node id is already in the Config that ConfigIn builds, before mintIdentity runs a
  // second time.
  Config again = ConfigIn(dir);
  EXPECT_EQ(again.node, node_id);
  Config reminted = mintIdentity(again, env, capture.log()).value();
  EXPECT_EQ(reminted.node, node_id);
  EXPECT_EQ(reminted.flock_id, flock_id);
  EXPECT_EQ(reminted.flock_name, flock_name);
  EXPECT_THAT(capture.Lines(), IsEmpty());
}

// node-id is on disk beforehand, so that the write which fails is the one for flock-id and the
// error can be checked for that name.
TEST(MintIdentityTest, AWriteFailureStopsAtThatFile) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("state/node-id", "pelmor-node-abcdef\n");
  MapEnvironment env;
  Config before = ConfigIn(dir);
  // A full disk: flock-id, the first file to write, does not fit.
  base::Result<Config> out = base::Fail(base::Error("not run"));
  // One byte is less than a flock id needs. The result leaves the callback through `out`, which
  // starts as the failure "not run", so a callback that never ran would be caught by the message
  // checks below.
  ASSERT_TRUE(pelmor::testing::UnderFileSizeLimit(1, [&]() -> base::Status {
    out = mintIdentity(before, env, base::Logf());
    return {};
  }));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), ::testing::HasSubstr("file too large"));
  EXPECT_THAT(out.error().message(), ::testing::StartsWith("recording this node's flock-id: "));
  // flock-name comes after flock-id, so its absence shows that nothing more was written once the
  // first write had failed.
  struct stat st {};
  EXPECT_NE(::stat(dir.Path("state/flock-name").c_str(), &st), 0);
}

// Several processes start at once on a machine with no identity: one identity comes out.
TEST(MintIdentityTest, ConcurrentFirstStartsMintOneIdentity) {
  // The outcome of a race depends on timing, so it is run five times, each in a fresh folder where
  // the identity has to be minted again.
  for (int round = 0; round < 5; ++round) {
    // The gate and the ready files live in a folder of their own, apart from the data folder whose
    // first start is being tested.
    pelmor::testing::TempDir dir, gates;
    constexpr int kProcesses = 4;
    // Held until every helper waits at it, so that all of them mint at once.
    const std::string gate = gates.Path("gate");
    base::Result<base::UniqueFd> held = base::LockExclusive(gate, base::LockTarget::kFile);
    ASSERT_TRUE(held) << held.error().message();
    // Sized before the threads start: each writes only its own element, and the vector must not
    // reallocate under them.
    std::vector<base::RunResult> results(kProcesses);
    {
      // Standard output is compared as the helper's whole answer, so error output has to be kept
      // out of it.
      base::RunOptions separate;
      separate.output = base::OutputMode::kSeparate;
      // The jthreads join at the end of this block, which is why `results` may be read without a
      // lock after it.
      std::vector<std::jthread> helpers;
      for (int i = 0; i < kProcesses; ++i) {
        // `i` is captured by value because the loop changes it while the thread is still running.
        helpers.emplace_back([&, i] {
          results[i] = base::Run(base::Context::Background(),
                                 {PELMOR_HOST_TEST_HELPER, "mint-identity", dir.path(), gate,
                                  gates.Path("ready-" + std::to_string(i))},
                                 separate);
        });
      }
      auto all_ready = [&] {
        for (int i = 0; i < kProcesses; ++i) {
          if (!std::filesystem::exists(gates.Path("ready-" + std::to_string(i)))) return false;
        }
        return true;
      };
      // Bounds the wait, so that a helper that dies before it is ready makes the test fail instead
      // of hang.
      auto [ctx, release] =
          base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
      while (!all_ready() && ctx.WaitFor(std::chrono::milliseconds(5))) {
      }
      EXPECT_TRUE(all_ready()) << "the helpers never reached the gate";
      // The gate opens even when the check above has failed: helpers still waiting on it could not
      // end, and the joins at the end of the block would block on them.
      held->Close();
    }
    std::vector<std::string> answers;
    for (const base::RunResult& result : results) {
      EXPECT_TRUE(result.ok()) << result.status.error().message() << ": " << result.error_output;
      answers.push_back(result.output);
    }
    std::string node = dir.ReadFile("state/node-id");
    std::string flock_id = dir.ReadFile("state/flock-id");
    std::string flock_name = dir.ReadFile("state/flock-name");
    node.pop_back();
    flock_id.pop_back();
    flock_name.pop_back();
    for (const std::string& answer : answers) {
      // Each helper prints node id, flock id and name with single spaces and no final newline.
      // Comparing with the files as well shows that the processes agree on the identity that was
      // recorded, not just with each other.
      EXPECT_EQ(answer, node + " " + flock_id + " " + flock_name);
    }
  }
}

}  // namespace
}  // namespace pelmor::host
