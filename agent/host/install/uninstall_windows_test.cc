/*
 * Runs the Windows uninstall steps against a fake registry, command runner and clock, with real
 * files in a temporary folder. Each test builds a `machine`, fills in registry entries and the
 * commands it expects, takes the dependencies from deps() and calls a step directly. It then
 * checks what is left: files, registry values, log lines and collected errors. The helper process
 * is never started; its argument list is recorded instead.
 */
#include "agent/host/install/uninstall_windows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/install/registry_entries.h"
#include "agent/host/install/windows_install.h"
#include "base/win32.h"
#include "testing/fake_clock.h"
#include "testing/fake_registry.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_install_layers.h"
#include "testing/platform/fake_service_control.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;
using registry::RegistryRoot;
using RegValue = registry::RegistryValue;

// Spelled out again because removeTapDriverPackage keeps its copy local; the two must stay the
// same, or the step finds no driver entry.
constexpr char kTapKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TAP-Windows";

// A data folder of a temporary folder, its state folder holding the TAP driver's marker.
struct machine {
  machine() {
    // The content does not matter, only that the file exists. The assignment cache is set to the
    // same temporary state folder, and marker() looks for this very file.
    dir.WriteFile("state/tap-installed", "");
    cfg.data_folder = layout;
    cfg.assignment_cache = layout.Join({dir.path(), "state", "assignment.json"});
  }
  // The result points at this object's runner and registry, and its callback captures `this`, so
  // the machine must outlive it and must not be moved.
  UninstallDeps deps() {
    return UninstallDeps{.cfg = cfg,
                         .roots = installRoots::For(layout),
                         .services = services,
                         .registry = registry,
                         .processes = processes,
                         .units = units,
                         .stop = {},
                         .destroy_bridge = {},
                         .tap_installed = [] { return false; },
                         .remove_tap_driver = {},
                         .clock = clock,
                         .runner = &runner,
                         .windows_registry = &reg,
                         .start_after_exit =
                             [this](const std::vector<std::string>& argv) {
                               // The answer is read when the callback runs, so a test can change
                               // `start_result` between two calls.
                               started.push_back(argv);
                               return start_result;
                             }};
  }
  bool marker() { return fs::exists(fs::u8path(dir.Path("state/tap-installed"))); }

  testing::TempDir dir;
  DataFolder layout = DataFolder::Windows();
  Config cfg;
  testing::FakeServiceControl services;
  testing::FakeServiceRegistry registry;
  testing::FakeProcessTable processes;
  testing::FakeUnitRunner units;
  testing::FakeClock clock;
  testing::ScriptedRunner runner;
  testing::FakeRegistry reg;
  testing::LogCapture log;
  std::vector<std::vector<std::string>> started;
  // Success until a test sets it otherwise.
  base::Status start_result;
};

// Covers both ways out of removeLeftovers: the helper starts, then the helper is refused.
TEST(WindowsUninstall, WhatStaysGoesAfterThisProcessOrAtTheNextRestart) {
  machine m;
  m.dir.WriteFile("agent/pelmor-agent.exe", "x");
  const std::string agent = m.dir.Path("agent");
  UninstallDeps d = m.deps();
  std::vector<base::Error> errs;
  removeLeftovers(d, {{agent, base::Error("in use")}}, errs, m.log.log());
  EXPECT_TRUE(errs.empty());
  ASSERT_EQ(m.started.size(), 1u);
  // The step runs inside the test's own process, so the process id can be compared exactly.
  EXPECT_EQ(m.started[0], afterExitArgv(::GetCurrentProcessId(), {agent}));
  EXPECT_EQ(m.log.Lines(), std::vector<std::string>{
                               "pelmor's own program files go the moment this command exits"});

  // No helper: the folder and its file are marked for the next restart, contents first.
  m.start_result = base::Fail(base::Error("no powershell"));
  UninstallDeps again = m.deps();
  // A fresh capture, so that the line from the first half does not appear in the comparison below.
  testing::LogCapture log;
  removeLeftovers(again, {{agent, base::Error("in use")}}, errs, log.log());
  // The fallback calls the real MoveFileExW, and Windows lets only administrators and the system
  // mark files for a restart, so this half needs such an account.
  EXPECT_TRUE(errs.empty()) << base::Join(errs).error().message();
  // The count of 2 is the folder "agent" plus the one file in it, which shows that walk() lists
  // the folder itself too.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "could not start the helper that removes pelmor's own program files (no "
                "powershell)",
                "2 files and folders still in use go at the next restart of Windows; restart it "
                "to finish"}));
}

// The fake registry starts empty, so the missing key ends the step before any command runs.
TEST(WindowsUninstall, WithoutTheDriversEntryOnlyTheMarkerGoes) {
  machine m;
  UninstallDeps d = m.deps();
  ASSERT_TRUE(removeTapDriverPackage(base::Context::Background(), d, m.log.log()));
  EXPECT_FALSE(m.marker());
  EXPECT_TRUE(m.runner.Commands().empty());
}

TEST(WindowsUninstall, TheDriverGoesThroughItsUninstallerAndTheDriverStore) {
  machine m;
  const std::string folder = m.dir.Path("TAP-Windows");
  // A real file, so that the folder exists and its removal can be seen.
  m.dir.WriteFile("TAP-Windows/Uninstall.exe", "x");
  // Stored with quotes, while the command expected below is the bare path: this checks that the
  // quotes are stripped.
  ASSERT_TRUE(m.reg.Write(RegistryRoot::kLocalMachine, kTapKey, "UninstallString",
                          RegValue::String("\"" + folder + "\\Uninstall.exe\"")));
  m.runner.Expect({folder + "\\Uninstall.exe"});
  // Two names with Windows line ends must become exactly two pnputil calls, with no stray carriage
  // return in either name.
  m.runner.Expect(tapDriverPackagesArgv()).Output("oem12.inf\r\noem40.inf\r\n");
  m.runner.Expect(pnputilDeleteArgv("oem12.inf"));
  m.runner.Expect(pnputilDeleteArgv("oem40.inf"));
  m.runner.Expect(scDeleteTapArgv()).ExitCode(1060);  // its answer is not looked at
  UninstallDeps d = m.deps();
  base::Status removed = removeTapDriverPackage(base::Context::Background(), d, m.log.log());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(m.runner.Verify()) << m.runner.Verify().error().message();
  // The argument list alone does not show how the folder is passed, so the raw command line of the
  // first call is compared as well.
  EXPECT_EQ(m.runner.Calls().front().options.windows_command_line,
            tapUninstallCommandLine("\"" + folder + "\\Uninstall.exe\""));
  // The scripted uninstaller deletes nothing, so the folder can only have gone through the step's
  // own removal.
  EXPECT_FALSE(fs::exists(fs::u8path(folder)));
  EXPECT_FALSE(m.marker());
  EXPECT_EQ(m.log.Lines(), std::vector<std::string>{"removed the TAP driver pelmor installed"});
}

// The folder "gone" is never created, and the error below names only the package: a missing folder
// is no failure.
TEST(WindowsUninstall, AFailedPackageRemovalKeepsTheMarker) {
  machine m;
  ASSERT_TRUE(m.reg.Write(RegistryRoot::kLocalMachine, kTapKey, "UninstallString",
                          RegValue::String(m.dir.Path("gone") + "\\Uninstall.exe")));
  m.runner.Expect({m.dir.Path("gone") + "\\Uninstall.exe"});
  m.runner.Expect(tapDriverPackagesArgv()).Output("oem12.inf");
  // No service deletion is scripted after this, because the step returns at the first package that
  // fails.
  m.runner.Expect(pnputilDeleteArgv("oem12.inf")).ExitCode(5).Output("Access is denied.");
  UninstallDeps d = m.deps();
  base::Status removed = removeTapDriverPackage(base::Context::Background(), d, m.log.log());
  ASSERT_FALSE(removed);
  // The message is built in layers: what was being done, the command, its exit status and its
  // output.
  EXPECT_EQ(removed.error().message(),
            "removing the TAP driver package oem12.inf: pnputil /delete-driver oem12.inf "
            "/uninstall: exit status 5: Access is denied.");
  EXPECT_TRUE(m.marker());
}

TEST(WindowsUninstall, TheSystemEntriesGoAndAMissingOneIsNoError) {
  machine m;
  m.cfg.install_user = "S-1-5-21-1-2-3-1001";
  const std::string bin = m.layout.Under({"bin"});
  RegValue path = RegValue::String("C:\\Windows;" + bin);
  // The machine's Path is normally an expandable string, so the test stores it as that kind.
  path.kind = RegValue::Kind::kExpandString;
  ASSERT_TRUE(m.reg.Write(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path", path));
  ASSERT_TRUE(registerUninstall(m.reg, "a.exe", "C:\\ProgramData\\pelmor", "v1", "20261228"));
  ASSERT_TRUE(runAtLogon(m.reg, m.cfg.install_user, "tray.exe"));
  ASSERT_TRUE(disableBridgeSTA(m.reg));
  UninstallDeps d = m.deps();
  std::vector<base::Error> errs;
  removeSystemEntries(d, errs);
  // A failing exit code here must leave `errs` empty, since the rule may not exist.
  m.runner.Expect(firewallDeleteArgv()).ExitCode(1);
  removeNetworkSettings(base::Context::Background(), d, errs);
  EXPECT_TRUE(errs.empty()) << base::Join(errs).error().message();
  // The separator goes together with the element: "C:\Windows;" plus the folder becomes
  // "C:\Windows".
  EXPECT_EQ(m.reg.Read(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path")->text,
            "C:\\Windows");
  EXPECT_FALSE(m.reg.Read(RegistryRoot::kLocalMachine, kInstalledAppsKey, "DisplayName"));
  // The logon entry sits under the install user's SID in the users hive, not under the account
  // running the uninstall.
  EXPECT_FALSE(m.reg.Read(RegistryRoot::kUsers, m.cfg.install_user + "\\" + kRunKey, "Pelmor"));
  EXPECT_FALSE(m.reg.Read(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA"));
  EXPECT_TRUE(m.runner.Verify()) << m.runner.Verify().error().message();
  // Again: everything is gone already.
  removeSystemEntries(d, errs);
  EXPECT_TRUE(errs.empty());
}

}  // namespace
}  // namespace pelmor::host
