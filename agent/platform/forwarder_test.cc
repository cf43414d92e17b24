#include "agent/platform/forwarder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "agent/platform/cgroup_unit_runner.h"
#include "base/clock.h"
#include "base/poll.h"
#include "testing/peer.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

base::Context bg() { return base::Context::Background(); }

ForwarderSpec spec() {
  return {"/opt/pelmor/witness-forwarder",
          "10.77.3.1:7790",
          "witness.example:443",
          "/etc/pelmor/w.crt",
          "/etc/pelmor/w.key",
          "/etc/pelmor/ca.pem",
          "witness",
          "",
          ""};
}

TEST(StartForwarder, StartsTheUnitWithItsArguments) {
  testing::FakeUnitRunner units;
  ASSERT_TRUE(StartForwarder(bg(), units, spec()));
  const std::vector<std::string> want = {
      "--unit=pelmor-witness-forwarder.service",
      "--collect",
      "-p",
      "Restart=always",
      "-p",
      "Description=Pelmor witness forwarder (pelmor-witness-forwarder.service)",
      "--",
      "/opt/pelmor/witness-forwarder",
      "-addr",
      "10.77.3.1:7790",
      "-target",
      "witness.example:443",
      "-cert",
      "/etc/pelmor/w.crt",
      "-key",
      "/etc/pelmor/w.key",
      "-ca",
      "/etc/pelmor/ca.pem",
      "-servername",
      "witness"};
  ASSERT_EQ(units.Starts().size(), 1u);
  EXPECT_EQ(units.Starts()[0], want);
  // Running now: a second call starts nothing.
  ASSERT_TRUE(StartForwarder(bg(), units, spec()));
  EXPECT_EQ(units.Starts().size(), 1u);
}

TEST(StartForwarder, RunningEmptyAndNamedUnits) {
  struct Case {
    std::string label;
    std::function<void(testing::FakeUnitRunner&)> setup;
    std::string unit;
    size_t want_starts;
  } cases[] = {
      {"running: nothing started",
       [](auto& u) { u.SetProcesses("pelmor-witness-forwarder.service", 2); }, "", 0},
      {"loaded but empty: started",
       [](auto& u) { u.SetProcesses("pelmor-witness-forwarder.service", 0); }, "", 1},
      {"a count that fails counts as not running",
       [](auto& u) {
         u.ScriptProcesses("pelmor-witness-forwarder.service",
                           {base::Fail(base::Errorf("cannot read cgroup.procs")), 0u});
       },
       "", 1},
      {"a named unit is looked up by its name",
       [](auto& u) { u.SetProcesses("pelmor-witness-forwarder.service", 1); }, "fwd-b.service", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeUnitRunner units;
    c.setup(units);
    ForwarderSpec s = spec();
    s.unit = c.unit;
    ASSERT_TRUE(StartForwarder(bg(), units, s));
    ASSERT_EQ(units.Starts().size(), c.want_starts);
    if (!c.unit.empty()) {
      EXPECT_EQ(units.Starts()[0][0], "--unit=" + c.unit);
    }
  }
}

TEST(StartForwarder, IncompleteSpecStartsNothing) {
  testing::FakeUnitRunner units;
  ForwarderSpec s = spec();
  s.ca.clear();
  base::Status got = StartForwarder(bg(), units, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "platform: witness-forwarder spec incomplete ({Binary:/opt/pelmor/witness-forwarder "
            "Listen:10.77.3.1:7790 Target:witness.example:443 Cert:/etc/pelmor/w.crt "
            "Key:/etc/pelmor/w.key CA: ServerName:witness Unit:})");
  EXPECT_TRUE(units.Starts().empty());
  // Each required field on its own.
  for (std::string ForwarderSpec::*field :
       {&ForwarderSpec::binary, &ForwarderSpec::listen, &ForwarderSpec::target,
        &ForwarderSpec::cert, &ForwarderSpec::key, &ForwarderSpec::server_name}) {
    ForwarderSpec t = spec();
    t.*field = "";
    EXPECT_FALSE(StartForwarder(bg(), units, t));
  }
  EXPECT_TRUE(units.Starts().empty());
}

TEST(StartForwarder, StartFailure) {
  testing::FakeUnitRunner units;
  units.FailNextStart(base::Errorf("fork: resource temporarily unavailable"));
  base::Status got = StartForwarder(bg(), units, spec());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "platform: start witness-forwarder unit: fork: resource temporarily unavailable: ");
}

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
