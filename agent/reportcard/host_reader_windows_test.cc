/*
 * Checks the Windows host reader from two sides. Where an answer has to be controlled, the test
 * scripts the PowerShell call or writes a fake registry; where it comes from the machine itself,
 * the result is bounded or compared with a second source. WindowsHost ties these together: it
 * takes the options, the command runner and the registry, and hands back the HostReader under
 * test. One test carries the reader on through GatherLive and AssessLive, to show which rows a
 * Windows machine ends up with.
 */
#include <gtest/gtest.h>

#include "agent/nic/windows_commands.h"
#include "agent/nic/windows_inventory.h"
#include "agent/reportcard/live.h"
#include "agent/reportcard/windows_host_reader.h"
#include "base/win32.h"
#include "testing/fake_registry.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::reportcard {
namespace {

const base::Context kBg = base::Context::Background();

// The argv the scripted runner expects. It is built with the same helper as other PowerShell
// calls, so the test spells out the script alone.
std::vector<std::string> featureQuery() {
  return nic::powershellArgv(
      "(Get-WindowsOptionalFeature -Online -FeatureName HypervisorPlatform).State");
}

// Wine has no WinHvPlatform.dll: the hypervisor is not running there, and whether the feature
// waits for a restart is PowerShell's answer. Where the hypervisor runs, PowerShell is not asked.
TEST(WindowsHostReaderTest, WithoutTheHypervisorTheFeatureQuerySaysWhetherItIsPending) {
  // The machine decides which half of the test runs, so one run covers one branch. With the
  // hypervisor present the runner gets no script, and the empty call list proves PowerShell was
  // left alone.
  if (HypervisorPresent()) {
    auto runner = std::make_shared<testing::ScriptedRunner>();
    testing::FakeRegistry registry;
    EXPECT_TRUE(WindowsHost({}, runner, registry)->Hypervisor(kBg).running);
    EXPECT_TRUE(runner->Calls().empty());
    return;
  }
  struct Case {
    std::string output;
    int exit;
    bool pending;
  };
  // Output is trimmed and then compared whole and case-sensitively: "  Enabled " is pending, while
  // "enabled" and "EnablePending" are not. A non-zero exit discards even a matching word.
  const Case cases[] = {
      {"Enabled\r\n", 0, true},        {"  Enabled ", 0, true}, {"Disabled\r\n", 0, false},
      {"EnablePending\r\n", 0, false}, {"enabled", 0, false},   {"Enabled\r\n", 1, false},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<testing::ScriptedRunner>();
    runner->Expect(featureQuery()).Output(c.output).ExitCode(c.exit);
    testing::FakeRegistry registry;
    std::unique_ptr<HostReader> reader = WindowsHost({}, runner, registry);
    const HypervisorState state = reader->Hypervisor(kBg);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.pending, c.pending) << c.output << " " << c.exit;
    // The cases that want false would also pass if PowerShell were never asked, so the scripted
    // call is verified too.
    EXPECT_TRUE(runner->Verify()) << runner->Verify().error().message();
  }
}

TEST(WindowsHostReaderTest, TheClockFollowsTheTimeServicesConfiguredSource) {
  struct Case {
    std::optional<registry::RegistryValue> type;
    std::string synced;
  };
  // Spaces and letter case are ignored, as " nt5ds " shows. An unknown word, a value that is not a
  // string and a missing value all read as "", which is kept apart from a definite "no".
  const Case cases[] = {
      {registry::RegistryValue::String("NTP"), "yes"},
      {registry::RegistryValue::String(" nt5ds "), "yes"},
      {registry::RegistryValue::String("AllSync"), "yes"},
      {registry::RegistryValue::String("NoSync"), "no"},
      {registry::RegistryValue::String("Other"), ""},
      {registry::RegistryValue::Dword(1), ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    testing::FakeRegistry registry;
    // The nullopt case writes nothing, so the reader meets a registry without the value.
    if (c.type) {
      ASSERT_TRUE(registry.Write(registry::RegistryRoot::kLocalMachine, kW32TimeParameters, "Type",
                                 *c.type));
    }
    std::unique_ptr<HostReader> reader =
        WindowsHost({}, std::make_shared<testing::ScriptedRunner>(), registry);
    EXPECT_EQ(reader->NTPSynced(kBg), c.synced) << (c.type ? c.type->text : "none");
  }
}

TEST(WindowsHostReaderTest, ThePCsOwnAnswers) {
  testing::TempDir dir;
  std::unique_ptr<HostReader> reader =
      WindowsHost({.data_folder = dir.path()}, std::make_shared<testing::ScriptedRunner>(),
                  registry::SystemRegistry());
  // Memory and free space differ between machines, so these checks just rule out 0, the unreadable
  // answer.
  EXPECT_GT(reader->MemTotalMB(), 0);
  // A folder not made yet is measured on its nearest parent.
  EXPECT_GT(reader->DiskFreeMB(dir.path() + "\\not\\yet"), 0);
  // An empty path names no volume and gets the unreadable answer.
  EXPECT_EQ(reader->DiskFreeMB(""), 0);
  EXPECT_EQ(reader->CPUAES(), __builtin_cpu_supports("aes") != 0);
  EXPECT_TRUE(reader->MDNS());
  EXPECT_EQ(reader->Paths().data_disk, dir.path() + "\\state\\data.img");
  EXPECT_TRUE(reader->Exists(dir.path()));
  EXPECT_FALSE(reader->Exists(dir.path() + "\\absent"));
  // An empty list is a success, not an error: GatherLive would turn an error into a disk row of
  // its own.
  base::Result<std::vector<std::string>> disks = reader->DataDisks(dir.path());
  ASSERT_TRUE(disks);
  EXPECT_TRUE(disks->empty());
}

// No data disk is listed, so the doctor's machine rows are the disk and the clock.
TEST(WindowsHostReaderTest, TheLiveRowsAreTheDiskAndTheClock) {
  testing::TempDir dir;
  testing::FakeRegistry registry;
  ASSERT_TRUE(registry.Write(registry::RegistryRoot::kLocalMachine, kW32TimeParameters, "Type",
                             registry::RegistryValue::String("NTP")));
  std::unique_ptr<HostReader> reader = WindowsHost(
      {.data_folder = dir.path()}, std::make_shared<testing::ScriptedRunner>(), registry);
  const LiveFacts facts = GatherLive(kBg, *reader);
  EXPECT_GT(facts.disk_free_mb, 0);
  EXPECT_EQ(facts.ntp_synced, "yes");
  EXPECT_TRUE(facts.disks.empty());
  std::vector<std::string> names;
  for (const Check& row : AssessLive(facts, reader->Texts())) names.push_back(row.name);
  // Comparing the whole vector fixes the order of the rows as well as their number.
  EXPECT_EQ(names, (std::vector<std::string>{"disk", "clock"}));
}

// The TAP check follows the adapters the IP Helper lists (Wine lists none of the driver's); an
// adapter that is not there has no speed, lease or address; addresses that are not IPv4 are never
// asked of the LAN.
TEST(WindowsHostReaderTest, TheNetworkAnswersComeFromTheIPHelper) {
  std::unique_ptr<HostReader> reader =
      WindowsHost({}, std::make_shared<testing::ScriptedRunner>(), registry::SystemRegistry());
  bool tap = false;
  // Works out the expected answer from the inventory itself: a real adapter counts if it has the
  // TAP name or is flagged as one.
  for (const nic::Adapter& a : nic::WindowsInventory(registry::SystemRegistry()).Adapters()) {
    tap |= a.Real() && (a.name == nic::kTapName || a.tap);
  }
  EXPECT_EQ(reader->TAP(), tap);
  // An empty name leaves the choice to the reader. The machine may have no candidate, so the loop
  // checks just the names it gets.
  const nic::Selection chosen = reader->Choose(kBg, "");
  for (const std::string& name : chosen.candidates) EXPECT_FALSE(name.empty());
  const nic::Selection absent = reader->Choose(kBg, "No such adapter");
  // The override flag records that an adapter was named, even when no such adapter exists;
  // Usable() is what tells the two apart.
  EXPECT_TRUE(absent.override);
  EXPECT_FALSE(absent.Usable());
  EXPECT_EQ(reader->Speed("No such adapter"), 0u);
  EXPECT_FALSE(reader->Leased("No such adapter"));
  EXPECT_EQ(reader->HostCIDR("No such adapter"), "");
  // The second entry is IPv4 but lacks its prefix length, and the last is an IPv4 address mapped
  // into IPv6; both are turned down like the rest.
  for (const char* cidr : {"", "192.168.1.50", "fd00::5/64", "::ffff:192.168.1.5/120"}) {
    EXPECT_FALSE(reader->AddressAnswers(kBg, cidr)) << cidr;
  }
}

}  // namespace
}  // namespace pelmor::reportcard
