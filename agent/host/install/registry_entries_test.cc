/*
 * Follows the registry entries through their life on a FakeRegistry: absent, written, deleted, and
 * deleted once more. Absence is checked with IsNotExist and not merely as a failed read, so an
 * error of another kind would not pass. The Path test counts the calls of `announce`, and the
 * Installed-apps test measures real files in a temporary folder.
 */
#include "agent/host/install/registry_entries.h"

#include <gtest/gtest.h>

#include "testing/fake_registry.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using registry::RegistryRoot;
using registry::RegistryValue;

constexpr char kUser[] = "S-1-5-21-1-2-3-1001";
constexpr char kBin[] = "C:\\ProgramData\\pelmor\\bin";

// Builds the expected Path with its kind set, so that the tests compare against a whole value and
// not just its text.
RegistryValue Expandable(std::string text) {
  RegistryValue value = RegistryValue::String(std::move(text));
  value.kind = RegistryValue::Kind::kExpandString;
  return value;
}

TEST(RegistryEntriesTest, TheIconStartsAtTheInstallingUsersLogonAndStopsDoingSo) {
  testing::FakeRegistry reg;
  ASSERT_TRUE(runAtLogon(reg, kUser, "C:\\ProgramData\\pelmor\\agent\\pelmor-tray.exe"));
  EXPECT_EQ(reg.Read(RegistryRoot::kUsers, std::string(kUser) + "\\" + kRunKey, "Pelmor")->text,
            "C:\\ProgramData\\pelmor\\agent\\pelmor-tray.exe");
  EXPECT_EQ(reg.Read(RegistryRoot::kUsers, std::string(kUser) + "\\" + kRunOnceKey, "Pelmor")->text,
            "C:\\ProgramData\\pelmor\\agent\\pelmor-tray.exe --open");
  // Overwrites the first values. The space forces quotes, and under Run nothing follows the
  // closing one.
  ASSERT_TRUE(runAtLogon(reg, kUser, "C:\\Program Files\\pelmor\\pelmor-tray.exe"));
  EXPECT_EQ(reg.Read(RegistryRoot::kUsers, std::string(kUser) + "\\" + kRunKey, "Pelmor")->text,
            "\"C:\\Program Files\\pelmor\\pelmor-tray.exe\"");

  ASSERT_TRUE(offLogon(reg, kUser));
  EXPECT_TRUE(reg.Read(RegistryRoot::kUsers, std::string(kUser) + "\\" + kRunKey, "Pelmor")
                  .error()
                  .IsNotExist());
  EXPECT_TRUE(reg.Read(RegistryRoot::kUsers, std::string(kUser) + "\\" + kRunOnceKey, "Pelmor")
                  .error()
                  .IsNotExist());
  // Gone already, or no user: nothing to do.
  EXPECT_TRUE(offLogon(reg, kUser));
  EXPECT_TRUE(runAtLogon(reg, "", "C:\\x\\pelmor-tray.exe"));
  EXPECT_TRUE(reg.Subkeys(RegistryRoot::kUsers, "").error().IsNotExist());
  EXPECT_TRUE(offLogon(reg, ""));
}

TEST(RegistryEntriesTest, TheCommandsFolderGoesOnTheMachinePathOnceAndComesOffAgain) {
  testing::FakeRegistry reg;
  int announced = 0;
  auto announce = [&announced] { ++announced; };
  // There is no Path yet, so the edit must fail without announcing; the count of 1 after the next
  // call confirms that.
  base::Result<bool> changed = onMachinePath(reg, kBin, announce);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().IsNotExist());

  // The text ends in ";", so the folder must be appended without a second separator, and
  // %SystemRoot% must come back unexpanded.
  ASSERT_TRUE(reg.Write(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path",
                        Expandable("%SystemRoot%\\system32;%SystemRoot%;")));
  changed = onMachinePath(reg, kBin, announce);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*reg.Read(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path"),
            Expandable("%SystemRoot%\\system32;%SystemRoot%;C:\\ProgramData\\pelmor\\bin"));
  EXPECT_EQ(announced, 1);

  // The same folder in capitals and with a closing backslash counts as present: no change, and the
  // count stays at 1. offMachinePath must then recognise that spelling too and leave only
  // C:\Tools.
  ASSERT_TRUE(reg.Write(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path",
                        Expandable("C:\\PROGRAMDATA\\PELMOR\\BIN\\;C:\\Tools")));
  changed = onMachinePath(reg, kBin, announce);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(announced, 1);

  changed = offMachinePath(reg, kBin, announce);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*reg.Read(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path"),
            Expandable("C:\\Tools"));
  EXPECT_EQ(announced, 2);
  // No element names the folder any more, so the result is false and the count stays at 2.
  changed = offMachinePath(reg, kBin, announce);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(announced, 2);
}

TEST(RegistryEntriesTest, TheBridgesSpanningTreeIsTurnedOffAndBack) {
  testing::FakeRegistry reg;
  ASSERT_TRUE(disableBridgeSTA(reg));
  EXPECT_EQ(*reg.Read(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA"),
            RegistryValue::Dword(1));
  ASSERT_TRUE(restoreBridgeSTA(reg));
  EXPECT_TRUE(
      reg.Read(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA").error().IsNotExist());
  // The value is gone by now, and goneIsFine turns that error into success.
  EXPECT_TRUE(restoreBridgeSTA(reg));
}

TEST(RegistryEntriesTest, TheInstalledAppsEntryIsWrittenKeptCurrentAndDeleted) {
  testing::FakeRegistry reg;
  testing::TempDir dir;
  // No entry: the agent lists nothing.
  ASSERT_TRUE(listEntry(reg, "v2", dir.path()));
  // listEntry must return before its first write, or the key would exist now.
  EXPECT_TRUE(reg.Subkeys(RegistryRoot::kLocalMachine, kInstalledAppsKey).error().IsNotExist());

  ASSERT_TRUE(registerUninstall(reg, "C:\\ProgramData\\pelmor\\agent\\pelmor-agent.exe",
                                "C:\\ProgramData\\pelmor", "v1", "20261228"));
  auto value = [&reg](const char* name) {
    return reg.Read(RegistryRoot::kLocalMachine, kInstalledAppsKey, name);
  };
  EXPECT_EQ(value("DisplayName")->text, "Pelmor");
  EXPECT_EQ(value("DisplayVersion")->text, "v1");
  EXPECT_EQ(value("InstallDate")->text, "20261228");
  EXPECT_EQ(value("QuietUninstallString")->text,
            "C:\\ProgramData\\pelmor\\agent\\pelmor-agent.exe uninstall -yes");
  EXPECT_EQ(*value("NoModify"), RegistryValue::Dword(1));
  EXPECT_EQ(*value("NoRepair"), RegistryValue::Dword(1));
  // registerUninstall leaves the size out; it first appears with listEntry.
  EXPECT_TRUE(value("EstimatedSize").error().IsNotExist());

  // Files at three depths, to show that the whole tree is counted: 3000 + 102400 + 500 = 105900
  // bytes, which integer division by 1024 makes 103. Rounding each file down by itself would give
  // 2 + 100 + 0 = 102, so the bytes have to be summed first.
  dir.WriteFile("agent/pelmor-agent.exe", std::string(3000, 'a'));
  dir.WriteFile("state/a/b/data.img", std::string(100 * 1024, 'd'));
  dir.WriteFile("config.env", std::string(500, 'c'));
  ASSERT_TRUE(listEntry(reg, "v2", dir.path()));
  EXPECT_EQ(value("DisplayVersion")->text, "v2");
  EXPECT_EQ(*value("EstimatedSize"), RegistryValue::Dword((3000 + 100 * 1024 + 500) / 1024));

  ASSERT_TRUE(unlistEntry(reg));
  EXPECT_TRUE(value("DisplayName").error().IsNotExist());
  EXPECT_TRUE(unlistEntry(reg));
}

}  // namespace
}  // namespace pelmor::host
