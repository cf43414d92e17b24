// The install's registry entries in Windows' own registry (here Wine's), read back through it:
// the installing user's logon values under that user's loaded hive, the machine Path and the
// Installed-apps entry (the bridge's value is one number, as the registry's own test has it).
#include <gtest/gtest.h>

#include "agent/host/install/registry_entries.h"
#include "agent/platform/account_info.h"
#include "base/registry/registry.h"
#include "base/win32.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using registry::RegistryRoot;
using registry::RegistryValue;

// Writes under the user's own key and reads back through HKEY_CURRENT_USER, so a wrong user or
// root would show as a missing value. This holds only when the test runs as the account that
// InstallUser returns.
TEST(WindowsRegistryEntriesTest, TheLogonValuesGoIntoTheInstallingUsersOwnHive) {
  registry::Registry& reg = registry::SystemRegistry();
  platform::WindowsAccountInfo accounts(reg);
  const std::string user = accounts.InstallUser();
  // For an empty user runAtLogon would succeed without writing, and the test would fail further
  // down with a less clear cause.
  ASSERT_FALSE(user.empty());
  const std::string tray = "C:\\ProgramData\\pelmor\\agent\\pelmor-tray.exe";
  ASSERT_TRUE(runAtLogon(reg, user, tray));
  // The same hive as this process's own user keys.
  HKEY run = nullptr;
  // Opened with Win32 calls, so that this check does not depend on the Registry class reading back
  // its own writes.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            0, KEY_QUERY_VALUE, &run),
            ERROR_SUCCESS);
  wchar_t text[512];
  // The size is in bytes, not characters: it goes in as the buffer's 1024 (512 characters of two
  // bytes) and comes out as the length of the stored data.
  DWORD size = sizeof(text), type = 0;
  EXPECT_EQ(
      ::RegQueryValueExW(run, L"Pelmor", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
      ERROR_SUCCESS);
  ::RegCloseKey(run);
  // A plain string, unlike the Path: the command holds no variables to expand.
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(text), L"C:\\ProgramData\\pelmor\\agent\\pelmor-tray.exe");
  EXPECT_EQ(reg.Read(RegistryRoot::kUsers, user + "\\" + kRunOnceKey, "Pelmor")->text,
            tray + " --open");

  ASSERT_TRUE(offLogon(reg, user));
  EXPECT_TRUE(reg.Read(RegistryRoot::kUsers, user + "\\" + kRunKey, "Pelmor").error().IsNotExist());
  EXPECT_TRUE(
      reg.Read(RegistryRoot::kUsers, user + "\\" + kRunOnceKey, "Pelmor").error().IsNotExist());
  EXPECT_TRUE(offLogon(reg, user));
  // A user whose hive is not loaded has no values to take off.
  EXPECT_TRUE(offLogon(reg, "S-1-5-21-1-2-3-4242"));
}

TEST(WindowsRegistryEntriesTest, TheMachinePathGainsTheFolderOnceAndLosesIt) {
  registry::Registry& reg = registry::SystemRegistry();
  // Kept whole, kind included, so that the last step can put the machine's real Path back.
  base::Result<RegistryValue> before =
      reg.Read(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path");
  ASSERT_TRUE(before) << before.error().message();
  // A folder of the test's own, so that a Pelmor already on this machine's Path does not make the
  // first call report no change.
  const std::string bin = "C:\\ProgramData\\pelmor-registry-test\\bin";
  base::Result<bool> on = onMachinePath(reg, bin, [] {});
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(*on);
  base::Result<RegistryValue> with =
      reg.Read(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path");
  ASSERT_TRUE(with);
  // rewriteMachinePath sets this kind whatever kind it has read.
  EXPECT_EQ(with->kind, RegistryValue::Kind::kExpandString);
  // The ";" in front shows that the folder is an element of its own and not glued to the one
  // before it.
  EXPECT_TRUE(with->text.ends_with(";" + bin)) << with->text;
  // The folder is there now, so pathWith has nothing to change and the result is false.
  EXPECT_FALSE(*onMachinePath(reg, bin, [] {}));

  base::Result<bool> off = offMachinePath(reg, bin, [] {});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_TRUE(*off);
  base::Result<RegistryValue> after =
      reg.Read(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text.find(bin), std::string::npos);
  // What was there before, less a trailing ";" the append dropped.
  std::string was = before->text;
  while (was.ends_with(';')) was.pop_back();
  EXPECT_EQ(after->text, was);
  // offMachinePath does not bring back a trailing ";" that the append dropped, so the saved value
  // is written to restore the Path exactly.
  ASSERT_TRUE(reg.Write(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path", *before));
}

TEST(WindowsRegistryEntriesTest, TheInstalledAppsEntryReadsBackAndGoesWithItsKey) {
  registry::Registry& reg = registry::SystemRegistry();
  testing::TempDir dir;
  // One file of 4096 bytes gives the EstimatedSize of 4 expected below; the data folder named to
  // registerUninstall plays no part in that number.
  dir.WriteFile("agent\\pelmor-agent.exe", std::string(4096, 'a'));
  ASSERT_TRUE(registerUninstall(reg, "C:\\ProgramData\\pelmor\\agent\\pelmor-agent.exe",
                                "C:\\ProgramData\\pelmor", "v1", "20261228"));
  ASSERT_TRUE(listEntry(reg, "v2", dir.path()));
  EXPECT_EQ(reg.Read(RegistryRoot::kLocalMachine, kInstalledAppsKey, "DisplayVersion")->text, "v2");
  EXPECT_EQ(*reg.Read(RegistryRoot::kLocalMachine, kInstalledAppsKey, "EstimatedSize"),
            RegistryValue::Dword(4));
  EXPECT_EQ(*reg.Read(RegistryRoot::kLocalMachine, kInstalledAppsKey, "NoRepair"),
            RegistryValue::Dword(1));
  ASSERT_TRUE(unlistEntry(reg));
  EXPECT_TRUE(reg.Subkeys(RegistryRoot::kLocalMachine, kInstalledAppsKey).error().IsNotExist());
  EXPECT_TRUE(unlistEntry(reg));
  // The agent's start after an uninstall: the call succeeds but must not bring the entry back, as
  // the absent key on the next line shows.
  EXPECT_TRUE(listEntry(reg, "v3", dir.path()));
  EXPECT_TRUE(reg.Subkeys(RegistryRoot::kLocalMachine, kInstalledAppsKey).error().IsNotExist());
}

}  // namespace
}  // namespace pelmor::host
