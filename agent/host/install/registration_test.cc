/*
 * Applies install steps to a fresh FakeRegistry, reads the values back and then undoes them. The
 * undo of the logon values, the uninstall entry and the bridge setting is run twice, because an
 * uninstall that finds nothing left must still succeed. The Path cases also capture the log, since
 * the notice has to appear exactly when the Path changes.
 */
#include "agent/host/install/registration.h"

#include <gtest/gtest.h>

#include "testing/fake_registry.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using registry::RegistryRoot;
using RegValue = registry::RegistryValue;

constexpr char kUser[] = "S-1-5-21-1-2-3-1001";
constexpr char kTray[] = "C:\\ProgramData\\pelmor\\agent\\pelmor-tray.exe";
constexpr char kBin[] = "C:\\ProgramData\\pelmor\\bin";

// Folds a failed read into "(absent)", so that one EXPECT_EQ checks both that a value is there and
// what it holds.
std::string text(testing::FakeRegistry& reg, RegistryRoot root, const std::string& key,
                 const std::string& name) {
  base::Result<RegValue> value = reg.Read(root, key, name);
  return value ? value->text : "(absent)";
}

TEST(Registration, TheIconStartsAtTheInstallUsersLogonAndOpensThePageOnce) {
  testing::FakeRegistry reg;
  ASSERT_TRUE(runAtLogon(reg, kUser, kTray));
  const std::string run = std::string(kUser) + "\\" + kRunKey;
  const std::string once = std::string(kUser) + "\\" + kRunOnceKey;
  EXPECT_EQ(text(reg, RegistryRoot::kUsers, run, "Pelmor"), kTray);
  EXPECT_EQ(text(reg, RegistryRoot::kUsers, once, "Pelmor"), std::string(kTray) + " --open");
  // A path with a space is quoted, as a command line names its program.
  ASSERT_TRUE(runAtLogon(reg, kUser, "C:\\Program Files\\pelmor-tray.exe"));
  // The second call has overwritten the values of the first. The closing quote comes before
  // --open, so the switch is not taken as part of the program's path.
  EXPECT_EQ(text(reg, RegistryRoot::kUsers, once, "Pelmor"),
            "\"C:\\Program Files\\pelmor-tray.exe\" --open");
  ASSERT_TRUE(offLogon(reg, kUser));
  EXPECT_EQ(text(reg, RegistryRoot::kUsers, run, "Pelmor"), "(absent)");
  EXPECT_EQ(text(reg, RegistryRoot::kUsers, once, "Pelmor"), "(absent)");
  EXPECT_TRUE(offLogon(reg, kUser));  // gone already
}

TEST(Registration, WithoutAnInstallUserTheLogonIsLeftAlone) {
  testing::FakeRegistry reg;
  ASSERT_TRUE(runAtLogon(reg, "", kTray));
  for (const char* key : {kRunKey, kRunOnceKey}) {
    // Looks in both places where a write for an empty user could land: the bare key, and the key
    // with the leading backslash that userKey would put before it.
    EXPECT_EQ(text(reg, RegistryRoot::kUsers, key, "Pelmor"), "(absent)");
    EXPECT_EQ(text(reg, RegistryRoot::kUsers, std::string("\\") + key, "Pelmor"), "(absent)");
  }
  EXPECT_TRUE(offLogon(reg, ""));
}

TEST(Registration, TheCommandsFolderGoesOnThePathOnceAndComesOffInAnySpelling) {
  // The first Path ends in ";", so the folder goes on without a second separator, and taking it
  // off leaves no ";" at the end. The second already names the folder, in capitals and with a
  // closing backslash; that counts as present, yet offPath still removes it. The third has no ";"
  // at its end, so one is added.
  struct {
    std::string path;
    std::string installed;  // the Path after putOnPath; "" for unchanged
    std::string removed;    // the Path after offPath
  } cases[] = {
      {"C:\\Windows\\system32;C:\\Windows;",
       "C:\\Windows\\system32;C:\\Windows;" + std::string(kBin),
       "C:\\Windows\\system32;C:\\Windows"},
      {"C:\\Windows;C:\\PROGRAMDATA\\PELMOR\\BIN\\", "", "C:\\Windows"},
      {"C:\\Windows", "C:\\Windows;" + std::string(kBin), "C:\\Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::FakeRegistry reg;
    RegValue path = RegValue::String(c.path);
    // Needed for the unchanged case: putOnPath writes nothing there, so the kind check below reads
    // back this very value.
    path.kind = RegValue::Kind::kExpandString;
    ASSERT_TRUE(reg.Write(RegistryRoot::kLocalMachine, kEnvironmentKey, "Path", path));
    testing::LogCapture say;
    ASSERT_TRUE(putOnPath(reg, kBin, say.log()));
    base::Result<RegValue> after = reg.Read(RegistryRoot::kLocalMachine, kEnvironmentKey, "Path");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text, c.installed.empty() ? c.path : c.installed);
    EXPECT_EQ(after->kind, RegValue::Kind::kExpandString);
    EXPECT_EQ(say.Lines(), c.installed.empty()
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{"adding " + std::string(kBin) +
                                                          " to the system PATH"});
    ASSERT_TRUE(offPath(reg, kBin));
    EXPECT_EQ(text(reg, RegistryRoot::kLocalMachine, kEnvironmentKey, "Path"), c.removed);
  }
}

TEST(Registration, TheInstalledAppsEntryIsWrittenWholeAndDeletedWhole) {
  testing::FakeRegistry reg;
  const std::string agent = "C:\\ProgramData\\pelmor\\agent\\pelmor-agent.exe";
  ASSERT_TRUE(
      registerUninstall(reg, agent, "C:\\ProgramData\\pelmor", "v3.20261228.abcdef0", "20261228"));
  EXPECT_EQ(text(reg, RegistryRoot::kLocalMachine, kUninstallKey, "DisplayName"), "Pelmor");
  EXPECT_EQ(text(reg, RegistryRoot::kLocalMachine, kUninstallKey, "DisplayVersion"),
            "v3.20261228.abcdef0");
  EXPECT_EQ(text(reg, RegistryRoot::kLocalMachine, kUninstallKey, "QuietUninstallString"),
            agent + " uninstall -yes");
  EXPECT_EQ(text(reg, RegistryRoot::kLocalMachine, kUninstallKey, "InstallDate"), "20261228");
  base::Result<RegValue> no_repair =
      reg.Read(RegistryRoot::kLocalMachine, kUninstallKey, "NoRepair");
  ASSERT_TRUE(no_repair);
  // Compared as a whole value, since the text alone would not show that it was stored as a number.
  EXPECT_EQ(*no_repair, RegValue::Dword(1));
  ASSERT_TRUE(unregisterUninstall(reg));
  // A failing Subkeys shows that the key itself is gone; a failing value read would also fit an
  // emptied key left behind.
  EXPECT_FALSE(reg.Subkeys(RegistryRoot::kLocalMachine, kUninstallKey).has_value());
  EXPECT_TRUE(unregisterUninstall(reg));
}

TEST(Registration, TheBridgesSpanningTreeIsTurnedOffAndItsValueDeletedAgain) {
  testing::FakeRegistry reg;
  ASSERT_TRUE(disableBridgeSTA(reg));
  EXPECT_EQ(*reg.Read(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA"),
            RegValue::Dword(1));
  ASSERT_TRUE(restoreBridgeSTA(reg));
  EXPECT_FALSE(reg.Read(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA"));
  EXPECT_TRUE(restoreBridgeSTA(reg));
}

}  // namespace
}  // namespace pelmor::host
