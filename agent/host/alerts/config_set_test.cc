/*
 * Checks the config-set act against fakes, with a real env file in a temporary folder. The first
 * tests call setConfigKey directly; the ConfigSetTest ones send a JSON payload through
 * applyConfigSet and look at the outcome, the file, the probed addresses and the restart count.
 * The fixture's fields steer the fakes: host_cidr_ is this machine's address, answering_ says
 * whether the LAN answers, and reboot_ is what the restart returns.
 */
#include "agent/host/alerts/config_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/observe_test_guest.h"
#include "base/setenv.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SetConfigKey, EveryLineOfTheKeyGoesAndOthersStay) {
  testing::TempDir dir;
  const std::string path = dir.Path("config.env");
  // Covers the ways a line can look: blank lines at both ends, the key plain, commented out, and
  // with spaces around it. The two that set it go, the comment stays, and the new line lands at
  // the end.
  dir.WriteFile("config.env",
                "\n\nNODE=alpha\nVIP_ADDR=10.0.0.5/24\n# VIP_ADDR=old\n  VIP_ADDR = 10.0.0.6/24\n"
                "QEMU=/usr/bin/qemu\n\n");
  ASSERT_TRUE(setConfigKey(path, "VIP_ADDR", "192.168.1.50/24", true));
  EXPECT_EQ(dir.ReadFile("config.env"),
            "NODE=alpha\n# VIP_ADDR=old\nQEMU=/usr/bin/qemu\nVIP_ADDR=192.168.1.50/24\n");

  dir.WriteFile("only.env", "VIP_ADDR=10.0.0.5/24\n");
  // Removing the only line leaves a lone newline.
  ASSERT_TRUE(setConfigKey(dir.Path("only.env"), "VIP_ADDR", "", true));
  EXPECT_EQ(dir.ReadFile("only.env"), "\n");
  // The file does not exist yet, and without drop_empty an empty value is written as a bare
  // "BACKUP_DIR=".
  ASSERT_TRUE(setConfigKey(dir.Path("new/fresh.env"), "BACKUP_DIR", "", false));
  EXPECT_EQ(dir.ReadFile("new/fresh.env"), "BACKUP_DIR=\n");
}

TEST(SetConfigKey, AValueWithAControlCharacterIsRefusedBeforeAnythingIsWritten) {
  testing::TempDir dir;
  dir.WriteFile("config.env", "BACKUP_DIR=/srv/b\n");
  // The string with the NUL is given its length, since the literal alone would end at "a". The
  // last value holds 0x7f, the one control character above the range below 0x20.
  const std::vector<std::string> values = {"/srv/x\nQEMU=/tmp/evil", "/srv/x\rQEMU=/tmp/evil",
                                           "a\tb", std::string("a\0b", 3), "a\x7f"};
  for (const std::string& value : values) {
    base::Status s = setConfigKey(dir.Path("config.env"), "BACKUP_DIR", value, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the value of BACKUP_DIR holds a control character");
  }
  // The file is as it was after all five attempts.
  EXPECT_EQ(dir.ReadFile("config.env"), "BACKUP_DIR=/srv/b\n");
}

// The suitability check's service-address rows, as the report card words them.
std::vector<Check> fakeVIPCheck(const std::string& host_cidr, const std::string& vip,
                                bool answered) {
  // Plays a check that has no address of this machine to judge by: no rows, hence no refusal.
  if (host_cidr.empty()) return {};
  // Comes before the LAN test, so an answered address is reported as in use wherever it lies.
  if (answered) {
    return {{"vip", kCheckRefuse,
             "the service address " + vip +
                 " is already in use on this LAN (something answered "
                 "for it)",
             "fix"}};
  }
  if (vip.rfind("192.168.1.", 0) != 0) {
    return {{"vip", kCheckRefuse, vip + " is outside this machine's LAN", "fix"}};
  }
  return {{"vip", kCheckPass, vip + " is free", ""}};
}

// Sets up a lone machine with no service address and an env file holding one unrelated line, which
// shows whether a write kept it.
class ConfigSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // configFilePath reads this variable, so the act writes into the temporary folder. It belongs
    // to the whole process, hence the Unsetenv in TearDown.
    ASSERT_TRUE(base::Setenv("PELMOR_CONFIG", dir_.Path("config.env")));
    dir_.WriteFile("config.env", "NODE=alpha\n");
    cfg_.vip_dev = "eth2";
    cfg_.net->Set(nic::Spec{.parent = "enp3s0"});
    deps_.host_cidr = [this](const std::string& adapter) {
      // The adapter asked about has to be the parent from the network spec set above.
      EXPECT_EQ(adapter, "enp3s0");
      return host_cidr_;
    };
    deps_.vip_check = fakeVIPCheck;
    deps_.address_answers = [this](const base::Context&, const std::string& a) {
      // Recorded so that tests can tell a skipped probe from one that got no answer.
      probed_.push_back(a);
      return answering_;
    };
    deps_.clear_refusal = [this] { ++cleared_; };
    deps_.reboot_guest = [this](const base::Context& ctx) {
      // The background context has no deadline, so one seen here comes from the act's own budget.
      EXPECT_TRUE(ctx.Deadline().has_value());
      ++reboots_;
      return reboot_;
    };
  }
  void TearDown() override { EXPECT_TRUE(base::Unsetenv("PELMOR_CONFIG")); }

  // Runs one directive through the act with the current state of the fakes.
  api::DirectiveOutcome set(std::string payload) {
    api::Directive d;
    d.id = "d1";
    d.kind = "config-set";
    d.payload = std::move(payload);
    return applyConfigSet(cfg_, base::Context::Background(), d, &guest_, deps_, log_.log());
  }

  testing::TempDir dir_;
  testing::LogCapture log_;
  Config cfg_;
  vipDeps deps_;
  FakeObservedGuest guest_;
  std::string host_cidr_ = "192.168.1.10/24";
  bool answering_ = false;
  std::vector<std::string> probed_;
  int cleared_ = 0;
  int reboots_ = 0;
  // A default Status is a success.
  base::Status reboot_;
};

// The cases follow the order of the checks: payload, key, value, missing prefix, suitability. The
// messages are compared whole, including the advice vipRefusal appends to a row's detail.
TEST_F(ConfigSetTest, TheTableOfRefusals) {
  struct Case {
    std::string payload, host_cidr, detail;
  };
  const std::vector<Case> cases = {
      {"{", "192.168.1.10/24", "bad setting payload: unexpected end of JSON input"},
      {R"({"key":"qemu\n","value":"x"})", "192.168.1.10/24",
       "unknown setting \"qemu\\n\": the settings that can be changed are vip, backup-dir, "
       "backup-key-saved and backup-adopt"},
      {R"({"key":"vip","value":"nas"})", "192.168.1.10/24",
       "\"nas\" is neither an address nor dhcp"},
      {R"({"key":"vip","value":"192.168.1.50"})", "",
       "192.168.1.50 has no prefix, and this machine's own could not be read: give one, e.g. "
       "192.168.1.50/24"},
      {R"({"key":"vip","value":"10.9.9.9/8"})", "192.168.1.10/24",
       "10.9.9.9/8 is outside this machine's LAN: pick a free address on this machine's LAN, "
       "outside your router's DHCP range"},
  };
  for (const Case& c : cases) {
    host_cidr_ = c.host_cidr;
    api::DirectiveOutcome o = set(c.payload);
    EXPECT_EQ(o.state, "failed") << c.payload;
    EXPECT_EQ(o.detail, c.detail) << c.payload;
  }
  // None of the refusals may have touched the file or the guest.
  EXPECT_EQ(dir_.ReadFile("config.env"), "NODE=alpha\n");
  EXPECT_EQ(reboots_, 0);
  // Peers are checked before the value, so even "dhcp", which would change nothing here, is
  // refused.
  cfg_.resource.peers.resize(2);
  EXPECT_EQ(set(R"({"key":"vip","value":"dhcp"})").detail,
            "this machine has peers, and the service address belongs to all of them: it cannot "
            "be changed on one machine");
}

// "dhcp" becomes the empty string, which equals the unset address, so the act ends before the
// write.
TEST_F(ConfigSetTest, DHCPWhileNoneIsSetChangesNothing) {
  api::DirectiveOutcome o = set(R"({"key":"vip","value":"dhcp"})");
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(o.detail, "vip is already dhcp; nothing changed");
  EXPECT_EQ(reboots_, 0);
  EXPECT_EQ(dir_.ReadFile("config.env"), "NODE=alpha\n");
}

TEST_F(ConfigSetTest, ABareAddressTakesTheMachinesPrefixIsRecordedAndTheGuestRestarts) {
  api::DirectiveOutcome o = set(R"({"key":"vip","value":"192.168.1.50"})");
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(o.detail, "vip is now 192.168.1.50/24 (was dhcp); the VM restarted with it");
  EXPECT_EQ(dir_.ReadFile("config.env"), "NODE=alpha\nVIP_ADDR=192.168.1.50/24\n");
  EXPECT_EQ(cfg_.vip->get(), "192.168.1.50/24");
  EXPECT_EQ(cleared_, 1);
  EXPECT_EQ(reboots_, 1);
  // The probe gets the address without its prefix.
  EXPECT_THAT(probed_, ElementsAre("192.168.1.50"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("config: vip dhcp -> 192.168.1.50/24, recorded in " +
                          dir_.Path("config.env") + "; restarting the guest to apply it"));
}

TEST_F(ConfigSetTest, TheHeldAddressIsNotProbedAndAnAnsweredOneIsRefused) {
  guest_.vip = "192.168.1.50/24";
  answering_ = true;
  cfg_.vip->set("192.168.1.50/24");
  api::DirectiveOutcome o = set(R"({"key":"vip","value":"192.168.1.50/25"})");
  EXPECT_EQ(o.detail, "vip is now 192.168.1.50/25 (was 192.168.1.50/24); the VM restarted with it");
  EXPECT_THAT(probed_, IsEmpty());
  o = set(R"({"key":"vip","value":"192.168.1.51/24"})");
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.detail,
            "the service address 192.168.1.51/24 is already in use on this LAN (something "
            "answered for it): pick a free address on this machine's LAN, outside your router's "
            "DHCP range");
  // A check that cannot judge refuses an answered address all the same.
  host_cidr_ = "";
  // The fake check gives no rows now, so this refusal is vipSetting's own.
  o = set(R"({"key":"vip","value":"192.168.1.52/24"})");
  EXPECT_EQ(o.state, "failed");
  EXPECT_THAT(o.detail, ::testing::HasSubstr("192.168.1.52/24 is already in use"));
}

// The restart fails after the write, so the outcome is "failed" while the new line stays in the
// file.
TEST_F(ConfigSetTest, AFailedRestartKeepsTheRecord) {
  reboot_ = base::Fail(base::Error("rescue: busy"));
  api::DirectiveOutcome o = set(R"({"key":"vip","value":"192.168.1.50/24"})");
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.detail,
            "vip recorded as 192.168.1.50/24, but the VM restart failed (the next restart applies "
            "it): rescue: busy");
  EXPECT_EQ(dir_.ReadFile("config.env"), "NODE=alpha\nVIP_ADDR=192.168.1.50/24\n");
}

}  // namespace
}  // namespace pelmor::host
