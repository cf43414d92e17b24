/*
 * Checks StartForwarder's decisions against a fake unit runner that notes each start's arguments,
 * so no real process is needed. The cases cover the exact argument list, when a start is skipped,
 * the refusal of incomplete specs and the text of a failed start. The shared spec leaves the
 * record path empty, so a running unit is left alone here without any comparison of arguments.
 */
#include "agent/platform/forwarder.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/platform/forwarder_test_fixture.h"
#include "testing/platform/fake_unit_runner.h"

namespace pelmor::platform {
namespace {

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
  // The whole list is compared in order: what precedes "--" is for the unit, what follows is the
  // program and its flags.
  EXPECT_EQ(units.Starts()[0], want);
  // Running now: a second call starts nothing.
  ASSERT_TRUE(StartForwarder(bg(), units, spec()));
  EXPECT_EQ(units.Starts().size(), 1u);
}

// Each row prepares the process count first, then expects either no start or exactly one.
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
         // StartForwarder asks for the count once and meets the error, which must lead to a start
         // and not to a failure of the call.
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
    // The one row that names a unit wants one start, so the first entry exists when it is read.
    // The default unit is running in that row, which shows that the lookup uses the spec's own
    // name.
    if (!c.unit.empty()) {
      EXPECT_EQ(units.Starts()[0][0], "--unit=" + c.unit);
    }
  }
}

TEST(StartForwarder, IncompleteSpecStartsNothing) {
  testing::FakeUnitRunner units;
  ForwarderSpec s = spec();
  // The authority is cleared here and the loop below takes the other six, so each of the seven
  // required fields is tried once.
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
    // A fresh spec each time keeps the emptied field the only one missing.
    ForwarderSpec t = spec();
    t.*field = "";
    EXPECT_FALSE(StartForwarder(bg(), units, t));
  }
  EXPECT_TRUE(units.Starts().empty());
}

TEST(StartForwarder, StartFailure) {
  testing::FakeUnitRunner units;
  // The runner's own text must come through between the prefix and the closing colon and space.
  units.FailNextStart(base::Errorf("fork: resource temporarily unavailable"));
  base::Status got = StartForwarder(bg(), units, spec());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "platform: start witness-forwarder unit: fork: resource temporarily unavailable: ");
}

}  // namespace
}  // namespace pelmor::platform
