/*
 * Checks the replication and promoter verbs by what they leave behind in a FakeExecutor: the
 * commands run, the files replaced and the answer given. A fake with the specification from
 * makeLone acts as a node alone, and one without that file acts as a replicated node. Commands are
 * scripted before the call, and Verify afterwards confirms that the scripted ones were used. Tests
 * for refused input instead check that no command was recorded at all.
 */
#include "agent/guestagent/storage/drbd_verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/nodestorage/spec.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using testing::CallVerb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Commands = std::vector<std::vector<std::string>>;

// Spelled out here and not taken from kReactorConfigPath, so a change of that path makes these
// tests fail.
constexpr char kToml[] = "/run/pelmor/drbd-reactor.d/pelmor.toml";

// The specification has no "replicated" key, and the node still counts as alone: a flag that is
// left out reads as false.
void makeLone(testing::FakeExecutor& fake) {
  fake.AddFile(std::string(nodestorage::kSpecPath),
               R"({"tiers":[{"name":"data","device":"/dev/vdb","vg":"pelmorvol","lv":"data",)"
               R"("metaLV":"meta","mode":"off"}],"resource":{"name":"r0",)"
               R"("device":"/dev/mapper/pelmorvol-data","maxPeers":1,"config":""}})");
}

TEST(DrbdAdjustTest, WritesTheResourceAndPromoterFilesWholeThenAdjusts) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"drbdadm", "adjust", "r0"});
  // The payload also carries "diskless", which DrbdAdjust makes no use of; the request decodes all
  // the same.
  EXPECT_EQ(CallVerb(fake, "drbd.adjust",
                     R"({"resource":"r0","res_config":"resource r0 {}\n",)"
                     R"("reactor_config":"[[promoter]]\n","diskless":true})"),
            testing::VerbAnswer{});
  EXPECT_EQ(fake.File("/run/pelmor/drbd.d/r0.res"), "resource r0 {}\n");
  EXPECT_EQ(fake.Mode("/run/pelmor/drbd.d/r0.res"), 0644u);
  EXPECT_EQ(fake.File(kToml), "[[promoter]]\n");
  // ElementsAre compares order too: the resource file is replaced first, the promoter's
  // configuration second.
  EXPECT_THAT(fake.Replacements(), ElementsAre("/run/pelmor/drbd.d/r0.res", kToml));
  EXPECT_TRUE(fake.runner.Verify());

  // Without a promoter text the one in place stays; the tool's failure is the answer.
  testing::FakeExecutor kept;
  kept.AddFile(kToml, "old");
  kept.runner.Expect({"drbdadm", "adjust", "r1"}).ExitCode(10).Output("r1: no such resource\n");
  // The message is the command line, the exit status and the tool's output joined by colons, with
  // the newline at the end of the output trimmed off.
  EXPECT_EQ(CallVerb(kept, "drbd.adjust", R"({"resource":"r1","res_config":"x"})").error,
            "drbdadm adjust r1: exit status 10: r1: no such resource");
  EXPECT_EQ(kept.File(kToml), "old");
}

TEST(DrbdAdjustTest, ANameOutsideTheRuleWritesAndRunsNothing) {
  // Each name breaks the rule in its own way: climbing out of the directory, looking like an
  // option to drbdadm, being empty, holding slashes, or starting with a dot.
  for (std::string_view name : {"../r0", "-x", "", "r0/../../etc", ".r0"}) {
    testing::FakeExecutor fake;
    const std::string payload =
        R"({"resource":")" + std::string(name) + R"(","res_config":"x","reactor_config":"y"})";
    // The expected text comes from the rule itself, so the test follows its wording and checks
    // that the verb passes it on unchanged.
    EXPECT_EQ(CallVerb(fake, "drbd.adjust", payload).error, nodestorage::ResourceNameRule(name));
    EXPECT_THAT(fake.Replacements(), IsEmpty()) << name;
    // This is where "../r0" would land if it were joined unchecked: /run/pelmor/drbd.d/../r0.res
    // is /run/pelmor/r0.res.
    EXPECT_FALSE(fake.File("/run/pelmor/r0.res"));
    EXPECT_THAT(fake.runner.Commands(), IsEmpty()) << name;
  }
}

TEST(DrbdReactorStartTest, ASnippetReplacesTheConfigurationAndEmptyKeepsIt) {
  testing::FakeExecutor fake;
  fake.AddFile(kToml, "old");
  // Both calls must start the unit, the one that keeps the file as well as the one that replaces
  // it.
  fake.runner.Expect({"systemctl", "start", "drbd-reactor.service"}).Times(2);
  EXPECT_EQ(CallVerb(fake, "drbd.reactor.start", R"({"resource":"r0","snippet":""})"),
            testing::VerbAnswer{});
  EXPECT_EQ(fake.File(kToml), "old");
  EXPECT_EQ(CallVerb(fake, "drbd.reactor.start", R"({"resource":"r0","snippet":"new"})"),
            testing::VerbAnswer{});
  EXPECT_EQ(fake.File(kToml), "new");
  EXPECT_TRUE(fake.runner.Verify());
}

TEST(ReactorVerbsTest, ALoneNodeHasNoPromoterToSteer) {
  testing::FakeExecutor fake;
  makeLone(fake);
  EXPECT_EQ(CallVerb(fake, "reactor.active").payload, "true");
  EXPECT_EQ(CallVerb(fake, "reactor.pause"), testing::VerbAnswer{});
  EXPECT_EQ(CallVerb(fake, "reactor.resume"), testing::VerbAnswer{});
  // The three answers above came from the specification alone, without asking systemd.
  EXPECT_THAT(fake.runner.Commands(), IsEmpty());
}

TEST(ReactorVerbsTest, AReplicatedNodeAsksAndSteersThePromoter) {
  // No node-storage file yet: the node counts as replicated.
  testing::FakeExecutor fake;
  // The same command is scripted three times and answered in that order, matching the three
  // reactor.active calls below: "active" with exit 0 is true, "inactive" with exit 3 is false, and
  // "activating" is false although its exit is 0.
  fake.runner.Expect({"systemctl", "is-active", "drbd-reactor.service"}).Output("active\n");
  fake.runner.Expect({"systemctl", "is-active", "drbd-reactor.service"})
      .Output("inactive\n")
      .ExitCode(3);
  fake.runner.Expect({"systemctl", "is-active", "drbd-reactor.service"}).Output("activating\n");
  fake.runner.Expect({"systemctl", "stop", "drbd-reactor.service"});
  fake.runner.Expect({"systemctl", "start", "drbd-reactor.service"}).ExitCode(1);
  EXPECT_EQ(CallVerb(fake, "reactor.active").payload, "true");
  EXPECT_EQ(CallVerb(fake, "reactor.active").payload, "false");
  EXPECT_EQ(CallVerb(fake, "reactor.active").payload, "false");
  EXPECT_EQ(CallVerb(fake, "reactor.pause"), testing::VerbAnswer{});
  // The tool printed nothing, so the message ends at the exit status with no colon after it.
  EXPECT_EQ(CallVerb(fake, "reactor.resume").error,
            "systemctl start drbd-reactor.service: exit status 1");
  EXPECT_TRUE(fake.runner.Verify());
}

// Eviction on a replicated node is the promoter's: unmask wins over keeping the mask.
TEST(ReactorEvictTest, AReplicatedNodeAsksThePromoter) {
  struct Case {
    std::string payload;
    std::vector<std::string> command;
  };
  const Case kCases[] = {
      {R"({"keep_masked":true,"unmask":true})", {"drbd-reactorctl", "evict", "-u"}},
      {R"({"keep_masked":true})", {"drbd-reactorctl", "evict", "--keep-masked"}},
      {R"({})", {"drbd-reactorctl", "evict"}},
  };
  for (const Case& c : kCases) {
    // No specification is added, so the node does not count as alone and the verb goes to
    // drbd-reactorctl.
    testing::FakeExecutor fake;
    fake.runner.Expect(c.command);
    EXPECT_EQ(CallVerb(fake, "reactor.evict", c.payload), testing::VerbAnswer{}) << c.payload;
    EXPECT_TRUE(fake.runner.Verify()) << c.payload;
  }
}

// On a node alone the chain itself goes: stopped and started again, kept masked, or unmasked
// (its units written again) and started.
TEST(ReactorEvictTest, ALoneNodeStopsMasksOrRestartsTheChain) {
  // Target and storage service are stopped by one command, so a single failure covers both.
  const std::vector<std::string> stop = {"systemctl", "stop", "pelmor-chain.target",
                                         "pelmor-primary-storage.service"};
  const std::vector<std::string> start = {"systemctl", "start", "pelmor-chain.target"};
  {
    testing::FakeExecutor fake;
    makeLone(fake);
    // An empty request evicts by restarting: the stop comes first, then the same target is
    // started.
    fake.runner.Expect(stop);
    fake.runner.Expect(start);
    EXPECT_EQ(CallVerb(fake, "reactor.evict", "{}"), testing::VerbAnswer{});
    EXPECT_TRUE(fake.runner.Verify());
  }
  {
    testing::FakeExecutor fake;
    makeLone(fake);
    fake.runner.Expect(stop);
    // --runtime keeps the mask under /run, so it does not outlast a reboot. The reload follows it,
    // and the verb then ends without a start.
    fake.runner.Expect({"systemctl", "mask", "--runtime", "pelmor-chain.target"});
    fake.runner.Expect({"systemctl", "daemon-reload"});
    EXPECT_EQ(CallVerb(fake, "reactor.evict", R"({"keep_masked":true})"), testing::VerbAnswer{});
    EXPECT_TRUE(fake.runner.Verify());
  }
  {
    testing::FakeExecutor fake;
    makeLone(fake);
    fake.AddFile("/etc/pelmor/tools/bin/bash", "", 0755);
    fake.runner.Expect({"systemctl", "unmask", "--runtime", "pelmor-chain.target"});
    fake.runner.ExpectPrefix({"chmod"}).Times(0);  // the units' scripts, written again
    fake.runner.Expect({"systemctl", "daemon-reload"});
    fake.runner.Expect(start);
    // Both flags are set and unmask wins here too: nothing is stopped and nothing is masked.
    EXPECT_EQ(CallVerb(fake, "reactor.evict", R"({"keep_masked":true,"unmask":true})"),
              testing::VerbAnswer{});
    const Commands commands = fake.runner.Commands();
    // How many chmod calls come in between is left open, so just the first command and the last
    // two are pinned. The size check also keeps `size() - 2` from wrapping below zero.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.front(), (std::vector<std::string>{"systemctl", "unmask", "--runtime",
                                                          "pelmor-chain.target"}));
    EXPECT_EQ(commands[commands.size() - 2],
              (std::vector<std::string>{"systemctl", "daemon-reload"}));
    // The start has to come after the reload, or systemd would work from the unit files as they
    // were before they were written again.
    EXPECT_EQ(commands.back(), start);
    // makeLone does not add this file, so finding it shows that the unmask wrote the target's
    // unit.
    EXPECT_TRUE(fake.File("/run/systemd/system/pelmor-chain.target"));
    EXPECT_TRUE(fake.runner.Verify());
  }
  {
    // A stop that fails ends the verb with its error and starts nothing.
    testing::FakeExecutor fake;
    makeLone(fake);
    fake.runner.Expect(stop).ExitCode(1);
    EXPECT_EQ(CallVerb(fake, "reactor.evict", "{}").error,
              "systemctl stop pelmor-chain.target pelmor-primary-storage.service: exit status 1");
    // The list holds the stop alone, so the failed stop was not followed by the start that an
    // empty request otherwise ends with.
    EXPECT_THAT(fake.runner.Commands(), ElementsAre(stop));
  }
}

}  // namespace
}  // namespace pelmor::guestagent
