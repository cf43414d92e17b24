/*
 * Feeds JSON requests to net.configure over a fake executor and compares the commands run, the
 * files left behind and the error text. Most tests go through the verb's name, so decoding,
 * checking and applying are exercised together. The tables for vip.env lines and for accepted edge
 * values call the internal functions directly and need no executor. Fakes are local to a test, or
 * to a single table row, so recorded commands and files do not carry over.
 */
#include "agent/guestagent/net/net_configure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using ::testing::ElementsAre;
using Argv = std::vector<std::string>;

// The decoded result is dereferenced without a check, so the JSON given here has to decode.
NetConfigureRequest Request(std::string_view json) {
  return *base::DecodeJson<NetConfigureRequest>(json);
}

TEST(NetConfigureTest, EveryStepInOrderAndTheFilesWrittenWhole) {
  testing::FakeExecutor fake;
  // Exit status 1 from link show is how serviceDevice learns that vip0 is absent, which leads it
  // to link add instead of setting the MAC on an existing device.
  fake.runner.Expect({"ip", "link", "show", "dev", "vip0"}).ExitCode(1);
  // Times(0) does not forbid these commands: the list below expects nine more ip commands besides
  // the link show.
  fake.runner.ExpectPrefix({"ip"}).Times(0);
  fake.AddAddrs("eth0", {"10.0.0.5/24", "10.0.0.9/24"});
  // An existing file of another mode ends with the files' own mode.
  fake.AddFile(kVipEnvPath, "VIP_DEV=old\n", 0600);
  // Every field is filled in, so each optional step and each vip.env line takes part.
  const std::string payload =
      R"({"dev":"eth0","cidr":"10.0.0.5/24","vip_dev":"vip0","vip_addr":"192.168.1.50/24",)"
      R"("vip_lease":true,"priv_dev":"eth1","priv_cidr":"10.99.0.2/30","priv_host_ip":"10.99.0.1",)"
      R"("priv_host_mac":"52:54:00:aa:bb:cc","pod_subnet":"10.89.0","vip_parent":"eth2",)"
      R"("vip_mac":"02:11:22:33:44:55","vip_router":"192.168.1.1"})";
  EXPECT_EQ(testing::CallVerb(fake, "net.configure", payload).error, "");
  // The link show of the service device is the only command run directly; it fails, so the
  // device is added.
  EXPECT_THAT(fake.runner.Commands(),
              ElementsAre(Argv{"ip", "addr", "replace", "10.0.0.5/24", "dev", "eth0"},
                          Argv{"ip", "addr", "del", "10.0.0.9/24", "dev", "eth0"},
                          Argv{"ip", "link", "set", "dev", "eth0", "up"},
                          Argv{"ip", "link", "set", "dev", "eth1", "up"},
                          Argv{"ip", "addr", "replace", "10.99.0.2/30", "dev", "eth1"},
                          Argv{"ip", "neigh", "replace", "10.99.0.1", "lladdr", "52:54:00:aa:bb:cc",
                               "dev", "eth1", "nud", "permanent"},
                          Argv{"ip", "route", "replace", "10.99.0.1/32", "dev", "eth1"},
                          Argv{"ip", "link", "set", "dev", "eth2", "up"},
                          Argv{"ip", "link", "show", "dev", "vip0"},
                          Argv{"ip", "link", "add", "vip0", "link", "eth2", "address",
                               "02:11:22:33:44:55", "type", "macvlan", "mode", "bridge"}));
  EXPECT_EQ(fake.File("/proc/sys/net/ipv4/conf/eth0/promote_secondaries"), "1\n");
  // The service device and its parent answer ARP only for their own addresses.
  EXPECT_EQ(fake.File("/proc/sys/net/ipv4/conf/eth2/arp_ignore"), "1\n");
  EXPECT_EQ(fake.File("/proc/sys/net/ipv4/conf/vip0/arp_ignore"), "1\n");
  // The private link is not part of the service-address pair, so its ARP setting must stay
  // untouched.
  EXPECT_EQ(fake.File("/proc/sys/net/ipv4/conf/eth1/arp_ignore"), std::nullopt);
  EXPECT_EQ(fake.File(kPodSubnetPath), "10.89.0\n");
  // The old VIP_DEV line is gone because the file is replaced, not merged. SYSTEM_DEV takes its
  // value from dev, and vip_lease true becomes the word host.
  EXPECT_EQ(fake.File(kVipEnvPath),
            "VIP_DEV=vip0\nSYSTEM_DEV=eth0\nVIP_MAC=02:11:22:33:44:55\nVIP_ADDR=192.168.1.50/24\n"
            "VIP_LEASE=host\nVIP_ROUTER=192.168.1.1\n");
  EXPECT_EQ(fake.Mode(kVipEnvPath), 0644u);
  EXPECT_EQ(fake.Mode(kPodSubnetPath), 0644u);
}

TEST(NetConfigureTest, TheFirstFailureEndsTheVerbInRunCheckedsWords) {
  testing::FakeExecutor fake;
  // This is the first command systemLink runs, so its failure comes before any other step has
  // changed something.
  fake.runner.Expect({"ip", "addr", "replace", "10.0.0.5/24", "dev", "eth0"})
      .ExitCode(2)
      .Output("Cannot find device \"eth0\"\n");
  // The request also asks for a pod subnet and a service address, so the missing files below show
  // that later steps were not reached.
  const std::string payload =
      R"({"dev":"eth0","cidr":"10.0.0.5/24","vip_addr":"10.0.0.50/24","pod_subnet":"10.89.0"})";
  // The error joins the command line, the exit status and the command's output without its
  // trailing line feed.
  EXPECT_EQ(testing::CallVerb(fake, "net.configure", payload).error,
            "ip addr replace 10.0.0.5/24 dev eth0: exit status 2: Cannot find device \"eth0\"");
  EXPECT_EQ(fake.runner.Commands().size(), 1u);
  EXPECT_EQ(fake.File(kPodSubnetPath), std::nullopt);
  EXPECT_EQ(fake.File(kVipEnvPath), std::nullopt);
}

TEST(NetConfigureTest, AFailingAddressQuerySkipsOnlyTheRemovals) {
  testing::FakeExecutor fake;  // no addresses known for eth0: the query fails
  fake.runner.ExpectPrefix({"ip"}).Times(0);
  EXPECT_EQ(
      testing::CallVerb(fake, "net.configure", R"({"dev":"eth0","cidr":"10.0.0.5/24"})").error, "");
  // systemLink enters the removal block only on a successful query, so the query's error is
  // dropped and the link is still brought up.
  EXPECT_THAT(fake.runner.Commands(),
              ElementsAre(Argv{"ip", "addr", "replace", "10.0.0.5/24", "dev", "eth0"},
                          Argv{"ip", "link", "set", "dev", "eth0", "up"}));
}

TEST(NetConfigureTest, WithoutALineVipEnvStaysAndAWriteFailureIsTheVerbs) {
  testing::FakeExecutor fake;
  fake.AddFile(kVipEnvPath, "VIP_ADDR=10.0.0.50/24\n");
  // With every field empty each step's guard is false, and the empty vip.env text makes
  // NetConfigure return before it replaces the file.
  EXPECT_EQ(testing::CallVerb(fake, "net.configure", "{}").error, "");
  EXPECT_EQ(fake.File(kVipEnvPath), "VIP_ADDR=10.0.0.50/24\n");
  EXPECT_TRUE(fake.runner.Commands().empty());

  // The pod subnet is written straight through the executor, so its error arrives unchanged,
  // without a command line or verb name in front.
  fake.FailWrite(kPodSubnetPath, base::Error("open /run/pelmor/pod.subnet: read-only file system"));
  EXPECT_EQ(testing::CallVerb(fake, "net.configure", R"({"pod_subnet":"10.89.0"})").error,
            "open /run/pelmor/pod.subnet: read-only file system");
}

// vip.env's lines follow the service device: without vip_dev only VIP_ADDR has a line.
TEST(NetConfigureTest, VipEnvLinesByCondition) {
  // The second row sets four fields but no vip_dev, so all of their lines are dropped and the text
  // is empty. The third shows that dev and vip_dev may name the same link and still give two
  // lines. In the last, a false lease leaves the line out rather than writing another value.
  struct Case {
    std::string_view request;
    std::string env;
  } cases[] = {
      {R"({"vip_addr":"10.0.0.50/24"})", "VIP_ADDR=10.0.0.50/24\n"},
      {R"({"dev":"eth0","vip_lease":true,"vip_mac":"02:11:22:33:44:55","vip_router":"10.0.0.1"})",
       ""},
      {R"({"dev":"eth0","vip_dev":"eth0"})", "VIP_DEV=eth0\nSYSTEM_DEV=eth0\n"},
      {R"({"vip_dev":"vip0","vip_lease":false})", "VIP_DEV=vip0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::vipEnvText(Request(c.request)), c.env) << c.request;
  }
}

// Each value is checked before anything runs; a line feed, an option or a path never reaches ip
// or vip.env.
TEST(NetConfigureTest, BadValuesAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({"dev":"eth0\nVIP_ADDR=1.2.3.4/8","cidr":"10.0.0.5/24"})",
       R"(net.configure: bad dev "eth0\nVIP_ADDR=1.2.3.4/8")"},
      {R"({"dev":"sixteen-bytes-xx"})", R"(net.configure: bad dev "sixteen-bytes-xx")"},
      {R"({"vip_dev":"a/b"})", R"(net.configure: bad vip_dev "a/b")"},
      {R"({"priv_dev":"eth0:1","priv_host_ip":"10.99.0.1"})",
       R"(net.configure: bad priv_dev "eth0:1")"},
      {R"({"vip_parent":"e th"})", R"(net.configure: bad vip_parent "e th")"},
      {R"({"vip_parent":".."})", R"(net.configure: bad vip_parent "..")"},
      {R"({"dev":"."})", R"(net.configure: bad dev ".")"},
      {R"({"dev":"eth0","cidr":"10.0.0.5"})", R"(net.configure: bad cidr "10.0.0.5")"},
      {R"({"cidr":"10.0.0.5/33"})", R"(net.configure: bad cidr "10.0.0.5/33")"},
      {R"({"cidr":"10.0.0.05/24"})", R"(net.configure: bad cidr "10.0.0.05/24")"},
      {R"({"cidr":"10.0.0.5/024"})", R"(net.configure: bad cidr "10.0.0.5/024")"},
      {R"({"cidr":"-h"})", R"(net.configure: bad cidr "-h")"},
      {R"({"vip_addr":"10.0.0.50/24\nVIP_LEASE=host"})",
       R"(net.configure: bad vip_addr "10.0.0.50/24\nVIP_LEASE=host")"},
      {R"({"priv_cidr":"fe80::1/64"})", R"(net.configure: bad priv_cidr "fe80::1/64")"},
      {R"({"pod_subnet":"10.89.0 "})", R"(net.configure: bad pod_subnet "10.89.0 ")"},
      // The pool is three octets, never a CIDR text.
      {R"({"pod_subnet":"10.89.0.0/16"})", R"(net.configure: bad pod_subnet "10.89.0.0/16")"},
      {R"({"pod_subnet":"10.89.256"})", R"(net.configure: bad pod_subnet "10.89.256")"},
      {R"({"priv_host_ip":"10.99.0.1/32"})", R"(net.configure: bad priv_host_ip "10.99.0.1/32")"},
      {R"({"vip_router":"router"})", R"(net.configure: bad vip_router "router")"},
      {R"({"priv_host_mac":"52:54:00:aa:bb"})",
       R"(net.configure: bad priv_host_mac "52:54:00:aa:bb")"},
      {R"({"vip_mac":"02-11-22-33-44-55"})", R"(net.configure: bad vip_mac "02-11-22-33-44-55")"},
      {R"({"vip_mac":"02:11:22:33:44:5g"})", R"(net.configure: bad vip_mac "02:11:22:33:44:5g")"},
  };
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    // Gives eth0 a stale address, so a request that slipped past the check with dev and cidr would
    // have something to delete.
    fake.AddAddrs("eth0", {"10.0.0.9/24"});
    EXPECT_EQ(testing::CallVerb(fake, "net.configure", c.payload).error, c.error) << c.payload;
    // An empty call list proves the order: the refusal comes before even the link show query.
    EXPECT_TRUE(fake.runner.Calls().empty()) << c.payload;
    EXPECT_EQ(fake.File(kVipEnvPath), std::nullopt) << c.payload;
    EXPECT_EQ(fake.File(kPodSubnetPath), std::nullopt) << c.payload;
  }
}

// The name is exactly 15 bytes, the prefixes are the two ends 0 and 32, and the MAC mixes upper
// and lower case. The last name shows that bytes above 0x7f are accepted.
TEST(NetConfigureTest, GoodValuesAtTheEdges) {
  EXPECT_TRUE(internal::checkNetConfigure(
      Request(R"({"dev":"fifteen-bytes-x","cidr":"0.0.0.0/0","vip_addr":"255.255.255.255/32",)"
              R"("vip_mac":"AA:bb:0C:dd:EE:ff","vip_dev":"é"})")));
}

}  // namespace
}  // namespace pelmor::guestagent
