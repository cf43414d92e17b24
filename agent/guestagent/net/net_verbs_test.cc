/*
 * Calls the network verbs by name over fake executors and compares the JSON reply or the error
 * text. Where a verb changes something, the tests also check the recorded commands or the stored
 * file. Some tests keep one fake through several calls, so the order of their steps matters: later
 * checks rely on what earlier calls wrote.
 */
#include "agent/guestagent/net/net_verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestagent/core/paths.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using Answer = testing::VerbAnswer;
using Argv = std::vector<std::string>;

// Puts plain text in JSON quotes without escaping, so it suits only texts that need none.
std::string Text(std::string_view text) { return "\"" + std::string(text) + "\""; }

TEST(NetVipTest, TheFirstGlobalAddressOrNothing) {
  testing::FakeExecutor fake;
  fake.AddAddrs("vip0", {"192.168.1.50/24", "192.168.1.51/24"});
  fake.AddAddrs("eth0", {});  // only link-local: the executor already leaves it out
  // The four rows are a device with two addresses, one with none, one the fake does not know, and
  // a request without dev. The last three all answer with an empty string and no error.
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {R"({"dev":"vip0"})", Text("192.168.1.50/24")},
      {R"({"dev":"eth0"})", Text("")},
      {R"({"dev":"nosuch0"})", Text("")},
      {R"({})", Text("")},
  };
  for (const Case& c : cases) {
    Answer answer = testing::CallVerb(fake, "net.vip", c.payload);
    EXPECT_EQ(answer.error, "") << c.payload;
    EXPECT_EQ(answer.payload, c.reply) << c.payload;
  }
}

TEST(NetVipForgetTest, RefusedWithoutTheDataVolumeElseRemovedAndSynced) {
  testing::FakeExecutor unmounted;
  // The only mount listed is the root, so /var/lib/pelmor is a plain directory here.
  unmounted.AddFile("/proc/self/mountinfo", "1 0 0:1 / / rw - x x\n");
  EXPECT_EQ(testing::CallVerb(unmounted, "net.vip.forget").error,
            "the data volume is not mounted here, so its remembered address cannot be forgotten");
  EXPECT_TRUE(unmounted.runner.Calls().empty());

  testing::FakeExecutor mounted;
  // The fifth field of a mountinfo line is the mount point, and the second line puts one at
  // /var/lib/pelmor.
  mounted.AddFile("/proc/self/mountinfo",
                  "1 0 0:1 / / rw - x x\n2 1 0:2 / /var/lib/pelmor rw - x y");
  // The empty prefix covers both rm and sync, whatever their arguments.
  mounted.runner.ExpectPrefix({}).Times(0);
  EXPECT_EQ(testing::CallVerb(mounted, "net.vip.forget").error, "");
  EXPECT_THAT(mounted.runner.Commands(),
              ::testing::ElementsAre(Argv{"rm", "-f", "/var/lib/pelmor/.vip-address"},
                                     Argv{"sync", "-f", "/var/lib/pelmor"}));

  testing::FakeExecutor failing;
  failing.AddFile("/proc/self/mountinfo", "2 1 0:2 / /var/lib/pelmor rw - x y");
  failing.runner.Expect({"rm", "-f", "/var/lib/pelmor/.vip-address"}).ExitCode(1).Output("no\n");
  EXPECT_EQ(testing::CallVerb(failing, "net.vip.forget").error,
            "rm -f /var/lib/pelmor/.vip-address: exit status 1: no");
  // One call means that sync is not run after a failed rm.
  EXPECT_EQ(failing.runner.Calls().size(), 1u);
}

TEST(NetMdnsNameTest, WrittenWholeAnEmptyNameChangesNothingAControlCharacterIsRefused) {
  testing::FakeExecutor fake;
  fake.AddFile(kMdnsEnvPath, "FLOCK_NAME=old\n", 0600);
  EXPECT_EQ(testing::CallVerb(fake, "net.mdnsname", R"({"name":""})").error, "");
  // The empty name returns before the write, so the old content stays.
  EXPECT_EQ(fake.File(kMdnsEnvPath), "FLOCK_NAME=old\n");

  EXPECT_EQ(testing::CallVerb(fake, "net.mdnsname", R"({"name":"Smith family"})").error, "");
  EXPECT_EQ(fake.File(kMdnsEnvPath), "FLOCK_NAME=Smith family\n");
  // The file began with mode 0600, so this shows that replacing it also sets the mode.
  EXPECT_EQ(fake.Mode(kMdnsEnvPath), 0644u);

  // These are raw strings, so the JSON decoder is what turns the escapes into a real line feed,
  // 0x7f and tab before the name is checked.
  for (std::string_view bad : {R"({"name":"home\nVIP_ADDR=1.2.3.4/8"})", R"({"name":"a\u007fb"})",
                               R"({"name":"tab\there"})"}) {
    EXPECT_THAT(testing::CallVerb(fake, "net.mdnsname", std::string(bad)).error,
                ::testing::StartsWith("net.mdnsname: bad name \""))
        << bad;
  }
  EXPECT_EQ(testing::CallVerb(fake, "net.mdnsname", R"({"name":"a\nb"})").error,
            R"(net.mdnsname: bad name "a\nb")");
  // Still the last good name: none of the refused ones reached the file.
  EXPECT_EQ(fake.File(kMdnsEnvPath), "FLOCK_NAME=Smith family\n");

  fake.FailWrite(kMdnsEnvPath, base::Error("open /run/pelmor/mdns.env: no space left on device"));
  EXPECT_EQ(testing::CallVerb(fake, "net.mdnsname", R"({"name":"x"})").error,
            "open /run/pelmor/mdns.env: no space left on device");
}

TEST(NetMdnsReportsTest, TrimmedOrEmptyOnAnyReadError) {
  testing::FakeExecutor fake;
  // Neither report file exists yet, which counts as nothing to report.
  for (std::string_view verb : {"net.mdnspublished", "net.mdnsother"}) {
    EXPECT_EQ(testing::CallVerb(fake, verb).payload, Text("")) << verb;
  }
  fake.AddFile(kMdnsPublishedPath, " smith\n");
  fake.AddFile(kMdnsOtherPath, "192.168.1.77\n");
  EXPECT_EQ(testing::CallVerb(fake, "net.mdnspublished").payload, Text("smith"));
  EXPECT_EQ(testing::CallVerb(fake, "net.mdnsother").payload, Text("192.168.1.77"));
  // The file still holds an address, but a failed read hides it and the verb answers as if there
  // were no report.
  fake.FailRead(kMdnsOtherPath, base::Error("permission denied"));
  Answer answer = testing::CallVerb(fake, "net.mdnsother");
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.payload, Text(""));
}

}  // namespace
}  // namespace pelmor::guestagent
