// The container units' start process beside the daemon: start members, clock members and the
// evaluation pass over one app at once, from separate processes, with the ring lock between
// them; and the benchmark-sized ring a unit start has to enter its member into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/ring/ring_record.h"
#include "agent/guestagent/ring/start_evaluation.h"
#include "testing/temp_dir.h"
#include "tests/ring_volume/ring_fixture.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the guest agent's binary as separate processes against a ring on a real volume that the
// test itself also reads and writes through library calls. The fixture lays down one app area and
// its accepted record, and gives the spawned agent and the in-process pass the same run folder.
// One test overlaps starts, clock runs and the evaluation pass; the other times a single start
// against a ring filled beforehand. Both end by checking that members and sidecars still pair up.
constexpr char kManifest[] =
    R"({"name":"notes","version":"1","containers":[{"name":"web","image":"ghcr.io/x/notes@)"
    R"(sha256:0000000000000000000000000000000000000000000000000000000000000000","mounts":)"
    R"([{"tier":"data","dir":"config","path":"/config"}],"primary":true,"port":8080,)"
    R"("healthPath":"/"}],"size":10,"installedSize":20})";

class ProcessesTest : public RingVolume {
 public:
  void SetUp() override {
    RingVolume::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked about here before the volume's paths are touched.
    if (IsSkipped() || HasFailure()) return;
    MakeArea("data", "notes", "x");
    fs::create_directories(kAppsDir);
    // The temporary stream closes at the end of the statement, so the record is complete on disk
    // before an agent process can read it.
    std::ofstream(appRecord("notes", kAcceptedSuffix)) << kManifest;
    // Must name the same folder as PELMOR_RUN_DIR in AgentOnce, or the pass and the agent
    // processes would work from different run folders.
    env_.run_dir = run_dir_.path();
  }

  base::RunResult AgentOnce(std::vector<std::string> flags) {
    base::RunOptions options;
    options.env.emplace_back("PELMOR_RUN_DIR", run_dir_.path());
    // The program goes in front of its flags; the vector is taken by value, so the caller's list
    // stays as it was.
    flags.insert(flags.begin(), PELMOR_GUEST_AGENT_BINARY);
    return base::Run(ctx_, flags, options);
  }

  // Every name in the ring is a member with a sidecar that parses, or such a sidecar.
  void ExpectWholeRing() {
    auto listed = os_.ListDir(kRingDir);
    ASSERT_TRUE(listed);
    // The set lets each name look up its partner whatever order the listing came in.
    const std::set<std::string> names(listed->begin(), listed->end());
    for (const std::string& name : names) {
      const std::string path = std::string(kRingDir) + "/" + name;
      if (name.ends_with(".json")) {
        // Drops the 5 characters of ".json", so "notes-start-X.json" looks for the member
        // "notes-start-X".
        const std::string member = name.substr(0, name.size() - 5);
        EXPECT_TRUE(names.contains(member)) << "a sidecar without its member: " << name;
        EXPECT_TRUE(base::DecodeJson<manifest::SnapshotMeta>(Read(path))) << name;
      } else {
        EXPECT_TRUE(names.contains(name + ".json")) << "a member without its sidecar: " << name;
        EXPECT_TRUE(IsSubvolume(path)) << name;
      }
    }
  }

  testing::TempDir run_dir_;
  RingEnv env_;
};

TEST_F(ProcessesTest, UnitStartsAndThePassOnOneAppAtOnce) {
  std::atomic<bool> done = false;
  std::atomic<int> turns = 0;
  // The loop below uses EXPECT and not ASSERT: a fatal return before the join would destroy a
  // running thread and end the whole test program.
  std::thread pass([&] {
    const HealthFunc healthy = [](const base::Context&, Executor&, std::string_view) {
      return base::Result<std::string>("healthy");
    };
    while (!done) {
      evaluatePending(ctx_, os_, env_, healthy, "notes", std::chrono::system_clock::now());
      ++turns;
    }
  });
  std::set<std::string> took;
  for (int i = 0; i < 6; ++i) {
    base::RunResult start = AgentOnce({"--app-starting=notes"});
    EXPECT_TRUE(start.ok()) << start.output;
    // Not every start has to report a member; the text after the 5 characters of "took " is its
    // name, and one name in the set is enough for the check after the loop.
    if (auto at = start.output.find("took "); at != std::string::npos) {
      took.insert(std::string(base::TrimSpace(start.output.substr(at + 5))));
    }
    base::RunResult clock = AgentOnce({"--clock=notes"});
    EXPECT_THAT(clock.output, ::testing::HasSubstr("held=false acquire_ms=0 hold_ms=0 apps: "
                                                   "notes has no way to hold still)"));
  }
  done = true;
  // The join comes before the ring is read, so no pass is still changing members or sidecars
  // during the checks.
  pass.join();
  EXPECT_GT(turns.load(), 0);
  EXPECT_FALSE(took.empty());
  ExpectWholeRing();
  // Nothing pending is left over after the pass judged each start, and the newest stays.
  auto entries = listMembers(ctx_, os_, "notes", base::Logf());
  ASSERT_TRUE(entries);
  ASSERT_FALSE(entries->empty());
  for (const auto& entry : *entries) {
    if (entry.meta.trigger == "start") {
      EXPECT_EQ(entry.meta.health, "healthy") << entry.member;
    }
  }
}

TEST_F(ProcessesTest, AStartEntersItsMemberIntoA200MemberRing) {
  // 200 settled clock members, one a minute.
  const base::Time base_time =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 24h);
  for (int i = 0; i < 200; ++i) {
    manifest::SnapshotMeta meta;
    meta.app = "notes";
    meta.trigger = "clock";
    meta.taken_at = base_time + i * 1min;
    meta.consistency = "crash";
    meta.manifest = kManifest;
    meta.health = "healthy";
    // Members 0, 50, 100 and 150 carry an event; the other 196 have none.
    if (i % 50 == 0) meta.event = manifest::Event{meta.taken_at, {{"quiet", ""}}};
    const std::string member = manifest::SnapshotMember("notes", "clock", meta.taken_at);
    ASSERT_TRUE(
        takeSnapshot(ctx_, os_, run_, Area("data", "notes"), member, *base::EncodeJson(meta)));
  }
  const auto started = std::chrono::steady_clock::now();
  base::RunResult start = AgentOnce({"--app-starting=notes"});
  // Includes launching the process. The time is printed and never compared, so a slow machine does
  // not fail the test.
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(start.ok()) << start.output;
  EXPECT_THAT(start.output, ::testing::HasSubstr("app-starting notes: took notes-start-"));
  std::cout << "app-starting with 200 members: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
            << start.output;
  ExpectWholeRing();
}

}  // namespace
}  // namespace pelmor::guestagent::internal
