/*
 * Tests numberThisNode with scripted random bytes, a fake network and scripted ARP answers, so
 * each drawn subnet can be predicted. The system draw uses two bytes for each candidate, the
 * private link and the pod pool one each: 37, 5, 200, 9 give 10.37.5, 10.11.200 and 10.12.9. The
 * fixture counts bytes read and keeps the probed addresses, which shows whether a start drew at
 * all. start() plays a restart by rebuilding the Config from the environment and the record.
 */
#include "agent/host/core/subnets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/scripted_bytes.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact text of a complete record, with its order and line ends; several tests compare the
// file with it byte for byte.
constexpr char kRecord[] = "SYSTEM_SUBNET=10.37.5\nPRIV_SUBNET=10.11.200\nPOD_SUBNET=10.12.9\n";

// Holds what outlives a single start (folder, environment, network, log) beside the Config, which
// start() replaces. The counters run on across calls, so a test that looks at one start alone has
// to reset them first.
class NumberThisNode : public ::testing::Test {
 protected:
  // Without an assignment cache there is no path for the record, and nothing would be written or
  // read back.
  NumberThisNode() { config_.assignment_cache = dir_.Path("state/assignment.json"); }

  // Numbers with these random bytes, counting the bytes read and the LAN probes.
  base::Result<Config> number(std::vector<uint8_t> bytes, const std::string& device = "eth0") {
    Numbering with{.env = env_,
                   .inventory = net_,
                   .random = testing::ScriptedBytes(bytes, &read_),
                   .answers = [this](const std::string& cidr) {
                     // Noted before the answer is given, so addresses that stay silent are in the
                     // list as well.
                     probed_.push_back(cidr);
                     return answering_.contains(cidr);
                   }};
    return numberThisNode(config_, base::Context::Background(), device, log_.log(), with);
  }
  // The Config as the configuration builder leaves it at start.
  void start() {
    // A fresh Config forgets what an earlier start derived; only the environment and the record
    // carry over.
    config_ = Config{};
    config_.assignment_cache = dir_.Path("state/assignment.json");
    internal::applyDraw(config_, internal::recordedSubnets(env_, config_));
  }

  testing::TempDir dir_;
  testing::FakeNetwork net_;
  MapEnvironment env_;
  Config config_;
  testing::LogCapture log_;
  int read_ = 0;
  std::vector<std::string> probed_;
  std::set<std::string> answering_;
};

TEST_F(NumberThisNode, DrawsOnceRecordsByteForByteAndReusesTheRecord) {
  net_.Add({.name = "eth0"});
  net_.SetPrefixes("eth0", {"10.37.4.20/24"});
  answering_ = {"10.37.6.1/32"};
  start();
  // 10.37.4 is the LAN's, 10.37.6 answers, 10.37.5 is free.
  base::Result<Config> got = number({37, 4, 37, 6, 37, 5, 200, 9});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->system_cidr, "10.37.5.1/24");
  EXPECT_EQ(got->system_host_cidr, "10.37.5.129/32");
  EXPECT_EQ(got->priv_host_cidr, "10.11.200.1/24");
  EXPECT_EQ(got->witness_cidr, "10.11.200.2/24");
  EXPECT_EQ(got->pod_subnet, "10.12.9");
  // 10.37.4 is not in the list: the prefix on eth0 already rules it out, so it costs two random
  // bytes but no probe.
  EXPECT_THAT(probed_, ElementsAre("10.37.6.1/32", "10.37.5.1/32"));
  EXPECT_EQ(dir_.ReadFile("state/subnets"), kRecord);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("network: this node numbers itself from 10.37.5.0/24 (its own address "
                          "is 10.37.5.1)"));

  // The next start reads the record: nothing drawn, nothing probed, nothing logged.
  start();
  read_ = 0;
  probed_.clear();
  // With no bytes to hand out, a draw would fail, so success already shows that the record was
  // enough.
  got = number({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pod_subnet, "10.12.9");
  EXPECT_EQ(read_, 0);
  EXPECT_THAT(probed_, IsEmpty());
  // This is still the line from the first start.
  EXPECT_EQ(log_.Lines().size(), 1u);
}

// The system subnet is known in every case, from the environment or from a record, and what is
// missing must be drawn without touching the LAN. All three cases end with the same complete
// record.
TEST_F(NumberThisNode, AKnownSystemSubnetStillGetsAPodPoolWithoutAProbe) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* record;  // nullptr: none
    std::string want_record;
  } cases[] = {
      {"SYSTEM_SUBNET set", {{"SYSTEM_SUBNET", "10.37.5"}}, nullptr, kRecord},
      {"a record of the system line alone",
       {},
       "SYSTEM_SUBNET=10.37.5\r\n",  // saved by a Windows editor
       kRecord},
      {"PRIV_SUBNET set after a failed private-link draw",
       {{"PRIV_SUBNET", "10.11.200"}},
       "SYSTEM_SUBNET=10.37.5\n",
       kRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = MapEnvironment(c.env);
    // Removes the record of the case before, which would otherwise supply all three subnets.
    std::filesystem::remove(dir_.Path("state/subnets"));
    if (c.record != nullptr) dir_.WriteFile("state/subnets", c.record);
    start();
    probed_.clear();
    read_ = 0;
    const bool priv_known = c.env.contains("PRIV_SUBNET");
    // A known private link takes no byte, so the single 9 goes to the pod pool; otherwise 200 is
    // used up first.
    base::Result<Config> got = priv_known ? number({9}) : number({200, 9});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->system_cidr, "10.37.5.1/24");
    EXPECT_EQ(got->witness_cidr, "10.11.200.2/24");
    EXPECT_EQ(got->pod_subnet, "10.12.9");
    EXPECT_THAT(probed_, IsEmpty());
    EXPECT_EQ(read_, priv_known ? 1 : 2);
    // The partial record has been replaced by the full one, and the carriage return of the second
    // case is gone.
    EXPECT_EQ(dir_.ReadFile("state/subnets"), c.want_record);
  }
}

TEST_F(NumberThisNode, ConfiguredAddressesAreNeverReplacedAndNeedNoDraw) {
  config_.system_cidr = "10.50.1.1/24";
  config_.priv_host_cidr = "10.11.7.1/24";
  config_.witness_cidr = "10.11.7.2/24";
  config_.pod_subnet = "10.12.7";
  base::Result<Config> got = number({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->system_cidr, "10.50.1.1/24");
  // Stays empty because the host address is derived from a subnet, not from another configured
  // address.
  EXPECT_EQ(got->system_host_cidr, "");
  EXPECT_EQ(read_, 0);
  // Nothing of the three is known as a subnet, so there is nothing to record.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("state/subnets")));
}

// The three sources mix here: the refused SYSTEM_SUBNET falls back to the record, the private link
// comes from the record too and the pod pool from the environment. Nothing is left to draw.
TEST_F(NumberThisNode, AnEnvironmentValueThatIsNotThreeOctetsIsIgnoredByName) {
  env_ = MapEnvironment({{"SYSTEM_SUBNET", "10.20.30.0/24"}, {"POD_SUBNET", "10.12.9"}});
  dir_.WriteFile("state/subnets", "SYSTEM_SUBNET=10.37.5\nPRIV_SUBNET=10.11.200\n");
  start();
  base::Result<Config> got = number({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->system_cidr, "10.37.5.1/24");
  EXPECT_THAT(log_.Lines(), ElementsAre("network: ignoring SYSTEM_SUBNET=\"10.20.30.0/24\" -- not "
                                        "three octets such as 10.37.5"));
  // The set became complete without a draw, and the record still gains the pod line it lacked.
  EXPECT_EQ(dir_.ReadFile("state/subnets"), kRecord);
}

TEST_F(NumberThisNode, AnEqualRecordIsKeptAndAFailedDrawChangesNothing) {
  dir_.WriteFile("state/subnets", kRecord);
  // The atomic write replaces the file, so an untouched record keeps its inode.
  auto inode = [&] {
    struct stat st {};
    // Gives 0 when there is no file, so a record that had vanished would not compare equal to
    // `before`.
    return ::stat(dir_.Path("state/subnets").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode();
  start();
  ASSERT_TRUE(number({}));
  EXPECT_EQ(inode(), before);

  std::filesystem::remove(dir_.Path("state/subnets"));
  start();
  // 37 and 5 are enough for the system subnet 10.37.5, so the failure comes after one draw has
  // succeeded. That half result must not reach the record.
  base::Result<Config> got = number({37, 5});  // the private-link draw runs out of bytes
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "this node cannot number itself: could not draw a private-link subnet: no entropy: "
            "short read; set PELMOR_PRIV_SUBNET to one this machine can use");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("state/subnets")));
}

TEST_F(NumberThisNode, AnUnwritableRecordIsLoggedAndNumberingStillSucceeds) {
  // A plain file in the folder's place makes both reading and writing the record fail.
  dir_.WriteFile("state", "a file where the folder should be");
  config_.assignment_cache = dir_.Path("state/assignment.json");
  base::Result<Config> got = number({37, 5, 200, 9});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pod_subnet, "10.12.9");
  // The first line announces the drawn system subnet, the second the record that could not be
  // written.
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_THAT(log_.Lines()[1],
              ::testing::StartsWith(
                  "network: could not record this node's subnets at " +
                  (std::filesystem::path(dir_.Path("state")) / "subnets").string() + ": "));
  EXPECT_THAT(log_.Lines()[1], ::testing::EndsWith(" -- the next start will redraw"));
}

}  // namespace
}  // namespace pelmor::host
