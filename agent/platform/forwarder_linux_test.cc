#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/forwarder.h"
#include "agent/platform/forwarder_test_fixture.h"
#include "base/clock.h"
#include "base/poll.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

// The forwarder as a real unit: started once, found running by a later call, stopped.
TEST(StartForwarder, RealUnit) {
  if (geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("cgroup units need root");
  auto opened = CgroupUnitRunner::Open(fmt::format("pelmor-fwd-test-{}", getpid()));
  if (!opened) PELMOR_SKIP_WITHOUT_PEER("no cgroup v2 folder: " << opened.error().message());
  CgroupUnitRunner& units = **opened;
  testing::TempDir dir;
  // Stands in for the forwarder program: takes its flags and stays up.
  dir.WriteFile("forwarder", "#!/bin/sh\n[ \"$1\" = -addr ] || exit 3\nexec sleep 600\n");
  std::filesystem::permissions(dir.Path("forwarder"), std::filesystem::perms::owner_all);
  ForwarderSpec s = spec();
  s.binary = dir.Path("forwarder");
  s.unit = "fwd-test.service";
  base::Status first = StartForwarder(bg(), units, s);
  ASSERT_TRUE(first) << first.error().message();
  // The unit's restart loop and, once the loop has started it, the forwarder.
  auto [wait, waited] = base::WithTimeout(bg(), std::chrono::seconds(20));
  auto both = base::PollUntil(wait, base::RealClock(), std::chrono::milliseconds(20),
                              [&]() -> base::Result<bool> {
                                auto n = units.ActiveProcesses("fwd-test.service");
                                return n && *n == 2u;
                              });
  waited();
  ASSERT_TRUE(both);
  // A second start would be refused by the runner; the call sees the unit running instead.
  EXPECT_TRUE(StartForwarder(bg(), units, s));
  EXPECT_EQ(*units.ActiveProcesses("fwd-test.service"), 2u);
  EXPECT_TRUE(units.UnitStop("fwd-test.service"));
  auto after = units.ActiveProcesses("fwd-test.service");
  EXPECT_TRUE(!after || *after == 0u);
  rmdir((units.root() + "/fwd-test.service").c_str());
  rmdir(units.root().c_str());
}

// A forwarder that exits is started again by its unit; one started with other arguments is
// replaced, one with the same arguments is left alone.
TEST(StartForwarder, RealUnitRestartsAndFollowsItsArguments) {
  if (geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("cgroup units need root");
  auto opened = CgroupUnitRunner::Open(fmt::format("pelmor-fwd-restart-{}", getpid()));
  if (!opened) PELMOR_SKIP_WITHOUT_PEER("no cgroup v2 folder: " << opened.error().message());
  CgroupUnitRunner& units = **opened;
  testing::TempDir dir;
  // Records each start's target, then lives for a while only when told to.
  dir.WriteFile("forwarder", "#!/bin/sh\necho \"$4\" >> " + dir.Path("starts") + "\n[ -e " +
                                 dir.Path("stay") + " ] && exec sleep 600\nexit 1\n");
  std::filesystem::permissions(dir.Path("forwarder"), std::filesystem::perms::owner_all);
  ForwarderSpec s = spec();
  s.binary = dir.Path("forwarder");
  s.unit = "fwd-restart.service";
  s.record = dir.Path("state/forwarder.args");
  auto starts = [&] {
    const std::string text = dir.ReadFile("starts");
    return std::count(text.begin(), text.end(), '\n');
  };
  auto waitFor = [&](auto pred) {
    auto [ctx, cancel] = base::WithTimeout(bg(), std::chrono::seconds(20));
    auto ok = base::PollUntil(ctx, base::RealClock(), std::chrono::milliseconds(20),
                              [&]() -> base::Result<bool> {
                                return ::access(dir.Path("starts").c_str(), R_OK) == 0 && pred();
                              });
    cancel();
    return ok.has_value();
  };
  ASSERT_TRUE(StartForwarder(bg(), units, s));
  // It exits at once and comes back: Restart=always holds.
  ASSERT_TRUE(waitFor([&] { return starts() >= 2; }));
  dir.WriteFile("stay", "");
  ASSERT_TRUE(waitFor([&] {
    auto n = units.ActiveProcesses(s.unit);
    return n && *n == 2u;
  }));
  const long settled = starts();
  EXPECT_TRUE(StartForwarder(bg(), units, s));
  EXPECT_EQ(starts(), settled);
  s.target = "witness2.example:443";
  ASSERT_TRUE(StartForwarder(bg(), units, s));
  ASSERT_TRUE(waitFor([&] { return dir.ReadFile("starts").ends_with("witness2.example:443\n"); }));
  EXPECT_EQ(dir.ReadFile("state/forwarder.args").find("-target\nwitness2.example:443\n") !=
                std::string::npos,
            true);
  EXPECT_TRUE(units.UnitStop(s.unit));
  rmdir((units.root() + "/" + s.unit).c_str());
  rmdir(units.root().c_str());
}

}  // namespace
}  // namespace pelmor::platform
