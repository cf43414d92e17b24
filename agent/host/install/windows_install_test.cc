/*
 * Pins the exact output of the Windows install helpers: argument lists for system tools, the
 * update task's XML, registry values, PATH edits and the PowerShell clean-up script. Each test
 * hands literal inputs to a helper and compares what comes back, so a change of order, quoting or
 * wording in a helper has to be made here too. The tests run none of the commands they compare;
 * the one program they start themselves is xmllint, which reads the task XML back.
 */
#include "agent/host/install/windows_install.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(WindowsInstall, CommandLines) {
  const std::string prefix = "C:\\ProgramData\\pelmor";
  // Accounts are given as SIDs because their names differ between Windows languages: S-1-5-18 is
  // LocalSystem, S-1-5-32-544 the Administrators group. /inheritance:r drops the inherited
  // entries, and (OI)(CI) hands the grant down to files and subfolders.
  EXPECT_EQ(icaclsRestrictArgv(prefix),
            (Argv{"icacls", prefix, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                  "*S-1-5-32-544:(OI)(CI)F", "/Q"}));
  // The target is the folder's contents (\*), not the folder, so the reset puts the children back
  // to inheriting while the folder keeps its own restricted list.
  EXPECT_EQ(icaclsResetArgv(prefix),
            (Argv{"icacls", "C:\\ProgramData\\pelmor\\*", "/reset", "/T", "/Q"}));
  // A plain /grant adds to the existing entries, where /grant:r would replace those of the same
  // account. S-1-5-32-545 is the Users group, given read and execute.
  EXPECT_EQ(icaclsUsersArgv(prefix + "\\bin"),
            (Argv{"icacls", prefix + "\\bin", "/grant", "*S-1-5-32-545:(OI)(CI)RX", "/Q"}));
  // The rule is found by name, so this name has to equal the one in the add command below, or the
  // delete would miss the rule.
  EXPECT_EQ(firewallDeleteArgv(), (Argv{"netsh", "advfirewall", "firewall", "delete", "rule",
                                        "name=Pelmor backup store"}));
  const Argv open = {
      "netsh",        "advfirewall",    "firewall",
      "add",          "rule",           "name=Pelmor backup store",
      "dir=in",       "action=allow",   "program=C:\\ProgramData\\pelmor\\agent\\pelmor-agent.exe",
      "protocol=TCP", "localport=7791", "profile=any"};
  // Empty addresses leave localip and remoteip out altogether instead of passing them with no
  // value.
  EXPECT_EQ(firewallAddArgv(prefix + "\\agent\\pelmor-agent.exe", "", ""), open);
  Argv narrowed = open;
  narrowed.push_back("localip=10.77.3.129");
  narrowed.push_back("remoteip=10.77.3.1");
  EXPECT_EQ(firewallAddArgv(prefix + "\\agent\\pelmor-agent.exe", "10.77.3.129", "10.77.3.1"),
            narrowed);
  // /f replaces a task of the same name without asking, so a repeated install does not stop at a
  // prompt.
  EXPECT_EQ(schtasksCreateArgv("C:\\ProgramData\\pelmor\\run\\pelmor-update-task.xml"),
            (Argv{"schtasks", "/create", "/tn", "pelmor-update", "/xml",
                  "C:\\ProgramData\\pelmor\\run\\pelmor-update-task.xml", "/f"}));
  EXPECT_EQ(schtasksDeleteArgv(), (Argv{"schtasks", "/delete", "/tn", "pelmor-update", "/f"}));
  EXPECT_EQ(pnputilDeleteArgv("oem12.inf"),
            (Argv{"pnputil", "/delete-driver", "oem12.inf", "/uninstall"}));
  EXPECT_EQ(scDeleteTapArgv(), (Argv{"sc.exe", "delete", "tap0901"}));
  // Compares the last argument alone, the PowerShell pipeline; the switches before it are not
  // pinned here.
  EXPECT_EQ(tapDriverPackagesArgv().back(),
            "Get-WindowsDriver -Online | Where-Object { $_.ProviderName -eq 'TAP-Windows "
            "Provider V9' } | ForEach-Object { $_.Driver }");
  // In an NSIS uninstaller, _?= makes it run in place instead of from a temporary copy, so a
  // caller can wait for it to end. It has to come last and stay unquoted, even though the folder
  // contains a space.
  EXPECT_EQ(
      tapUninstallCommandLine("\"C:\\Program Files\\TAP-Windows\\Uninstall.exe\""),
      "\"C:\\Program Files\\TAP-Windows\\Uninstall.exe\" /S _?=C:\\Program Files\\TAP-Windows");
}

TEST(WindowsInstall, TheTaskXMLIsUTF16WithABOMAndReadsAsTheTaskSchema) {
  const std::string xml = updateTaskXML("C:\\ProgramData\\pelmor\\agent\\pelmor-update.ps1");
  ASSERT_GE(xml.size(), 4u);
  // The length of 4 is needed because the literal holds a NUL byte, at which a plain C string
  // would end. FF FE is the little-endian byte order mark, and '<' with a zero byte is the first
  // character.
  EXPECT_EQ(xml.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  if (!base::LookPath("xmllint")) PELMOR_SKIP_WITHOUT_PEER("xmllint is missing");
  testing::TempDir dir;
  dir.WriteFile("task.xml", xml);
  // local-name() matches an element whatever its namespace, so the task schema needs no prefix.
  // string() yields the first match, or empty text when the element is absent, and a failed
  // xmllint run is reported here while the remaining fields are still compared.
  auto field = [&](const std::string& xpath) {
    base::RunOptions separate;
    separate.output = base::OutputMode::kSeparate;
    base::Result<std::string> out = base::RunChecked(
        base::Context::Background(),
        {"xmllint", "--xpath", "string(//*[local-name()='" + xpath + "'])", dir.Path("task.xml")},
        separate);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::string(base::TrimSpace(*out)) : "";
  };
  EXPECT_EQ(field("Description"), "Keeps Pelmor up to date from its release channel");
  EXPECT_EQ(field("StartBoundary"), "2026-01-01T03:00:00");
  // Together with the 03:00 start and the interval of one day, three hours of random delay spread
  // the daily run over 03:00 to 06:00.
  EXPECT_EQ(field("RandomDelay"), "PT3H");
  EXPECT_EQ(field("DaysInterval"), "1");
  EXPECT_EQ(field("Delay"), "PT5M");
  EXPECT_EQ(field("UserId"), "S-1-5-18");
  EXPECT_EQ(field("RunLevel"), "HighestAvailable");
  EXPECT_EQ(field("MultipleInstancesPolicy"), "IgnoreNew");
  EXPECT_EQ(field("DisallowStartIfOnBatteries"), "false");
  EXPECT_EQ(field("StopIfGoingOnBatteries"), "false");
  EXPECT_EQ(field("StartWhenAvailable"), "true");
  EXPECT_EQ(field("ExecutionTimeLimit"), "PT1H");
  EXPECT_EQ(field("Priority"), "5");
  EXPECT_EQ(field("Command"), "powershell.exe");
  EXPECT_EQ(field("Arguments"),
            "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File "
            "\"C:\\ProgramData\\pelmor\\agent\\pelmor-update.ps1\"");
}

TEST(WindowsInstall, UTF16KeepsEveryCharacter) {
  // U+1F600 lies above FFFF and becomes a surrogate pair: 1F600 - 10000 = F600, which gives D83D
  // and DE00, low byte first. With the mark that makes 2 + 2 + 2 + 4 = 10 bytes. The literal is
  // split after \xFE because the following 'a' would otherwise be read as another hex digit.
  EXPECT_EQ(utf16leWithBOM("a\xE2\x80\x99\xF0\x9F\x98\x80"),
            std::string("\xFF\xFE"
                        "a\0\x19\x20\x3D\xD8\x00\xDE",
                        10));
}

TEST(WindowsInstall, InstalledAppsValuesAndTheirSize) {
  std::vector<RegistryValue> v =
      installedAppsValues("C:\\Program Data\\pelmor\\agent\\pelmor-agent.exe",
                          "C:\\ProgramData\\pelmor", "v3.20261227.abc1234", "20261227");
  // The checks below go by index, so this count has to hold first, and the order of the values is
  // part of what is tested.
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0], (RegistryValue{"DisplayName", std::string("Pelmor")}));
  EXPECT_EQ(v[2], (RegistryValue{"DisplayVersion", std::string("v3.20261227.abc1234")}));
  // The space in "Program Data" is deliberate input: without the quotes the command line would
  // break apart there.
  EXPECT_EQ(v[5],
            (RegistryValue{"UninstallString",
                           std::string("\"C:\\Program Data\\pelmor\\agent\\pelmor-agent.exe\" "
                                       "uninstall")}));
  EXPECT_EQ(std::get<std::string>(v[6].data),
            "\"C:\\Program Data\\pelmor\\agent\\pelmor-agent.exe\" uninstall -yes");
  EXPECT_EQ(v[7], (RegistryValue{"InstallDate", std::string("20261227")}));
  EXPECT_EQ(v[10], (RegistryValue{"NoModify", uint32_t{1}}));
  EXPECT_EQ(v[11], (RegistryValue{"NoRepair", uint32_t{1}}));
  EXPECT_EQ(estimatedSizeKiB(2048), 2u);
  // 4 TiB is 2^32 KiB, one more than 32 bits hold, so the result is capped at 4294967295. 1024
  // bytes less gives exactly that maximum without the cap, and 2048 less gives one below it.
  EXPECT_EQ(estimatedSizeKiB(uint64_t{4} << 40), 4294967295u);
  EXPECT_EQ(estimatedSizeKiB((uint64_t{4} << 40) - 1024), 4294967295u);
  EXPECT_EQ(estimatedSizeKiB((uint64_t{4} << 40) - 2048), 4294967294u);
}

TEST(WindowsInstall, ThePathWithAndWithoutTheCommandsFolder) {
  const std::string bin = "C:\\ProgramData\\pelmor\\bin";
  // The trailing semicolon of the input serves as the separator, so no empty entry appears.
  EXPECT_EQ(pathWith("C:\\Windows;C:\\Tools;", bin), "C:\\Windows;C:\\Tools;" + bin);
  // No value means nothing needs to change. The folder counts as present despite different case
  // and a trailing backslash.
  EXPECT_EQ(pathWith("C:\\Windows;C:\\PROGRAMDATA\\PELMOR\\BIN\\", bin), std::nullopt);
  EXPECT_EQ(pathWithout("C:\\Windows;C:\\Tools", bin), std::nullopt);
  EXPECT_EQ(pathWithout("C:\\Windows;C:\\PROGRAMDATA\\PELMOR\\BIN\\;C:\\Tools", bin),
            "C:\\Windows;C:\\Tools");
  // Both occurrences go, the first and the last, the latter even with two trailing backslashes.
  EXPECT_EQ(pathWithout(bin + ";C:\\Tools;" + bin + "\\\\", bin), "C:\\Tools");
}

TEST(WindowsInstall, TheAfterExitScriptQuotesEveryQuoteThatEndsAPowerShellString) {
  // PowerShell takes the typographic quote U+2019 for a single quote as well, so it is doubled
  // just like the plain one in Bob's. The script waits for the process first, since Windows does
  // not delete a running program, then tries each path up to 30 times, a second apart.
  EXPECT_EQ(afterExitScript(4242, {"C:\\ProgramData\\pelmor\\agent", "C:\\Bob's \xE2\x80\x99x"}),
            "Wait-Process -Id 4242 -ErrorAction SilentlyContinue; foreach ($p in "
            "'C:\\ProgramData\\pelmor\\agent','C:\\Bob''s \xE2\x80\x99\xE2\x80\x99x') { for ($i = "
            "0; $i -lt 30 -and (Test-Path -LiteralPath $p); $i++) { Remove-Item -LiteralPath $p "
            "-Recurse -Force -ErrorAction SilentlyContinue; if (Test-Path -LiteralPath $p) { "
            "Start-Sleep -Seconds 1 } } }");
  Argv argv = afterExitArgv(1, {"C:\\x"});
  // Leaves off the last argument, the script itself, whose text is checked above.
  EXPECT_EQ(Argv(argv.begin(), argv.end() - 1),
            (Argv{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command"}));
}

}  // namespace
}  // namespace pelmor::host
