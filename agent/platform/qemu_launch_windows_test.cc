/*
 * Checks the guest launch on Windows at two levels. A table of specs goes through launchExec and
 * windowsCommandLine, and the same specs through launchArgs and parseTransient, to pin the exact
 * text and the unit's fields without starting a process. Other tests start a fake emulator through
 * JobUnitRunner and follow it from Launch through adoption to Stop and RemoveUnit, or to its early
 * exit. The rest call the socket folder and serial log helpers on real files. Tests that touch the
 * disk work in a TempDir of their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/job_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/thick_disk.h"
#include "agent/platform/transient.h"
#include "base/input_file.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/win32.h"
#include "base/win32_acl.h"
#include "testing/helper_program.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The guest of a Windows install, its files in their default places.
QEMUSpec InstalledGuest() {
  // The unit, net_mode, machine_uuid, data_dir and witness fields stay empty here. The unit
  // therefore gets its default name, the taps are opened by name, and no -uuid or -L appears in
  // the expected line.
  QEMUSpec s;
  s.binary = "C:\\Program Files\\pelmor\\qemu\\qemu-system-x86_64.exe";
  s.accel = "whpx:tcg";
  s.cpu_model = "max";
  // Growing from 1024 to 14336 leaves 13312 MiB to plug in, which is exactly 26 modules of 512,
  // hence slots=26 in the expected text.
  s.memory_mb = 1024;
  s.max_memory_mb = 14336;
  s.cores = 4;
  s.disk_image = "C:\\ProgramData\\pelmor\\images\\guest.qcow2";
  s.data_disk = "D:\\pelmor\\data.raw";
  s.state_disk = "C:\\ProgramData\\pelmor\\state\\state.raw";
  s.control_sock = "C:\\ProgramData\\pelmor\\run\\ctl.sock";
  s.admin_port_sock = "C:\\ProgramData\\pelmor\\run\\admin-port.sock";
  s.qmp_sock = "C:\\ProgramData\\pelmor\\run\\qmp\\guest.sock";
  // The blank in this adapter name makes its whole -netdev argument need quotes on the command
  // line, as does the one in service_tap.
  s.system_tap = "Pelmor guest link";
  s.system_mac = "52:54:00:aa:bb:cc";
  s.service_tap = "Ethernet 2";
  s.service_mac = "52:54:00:11:22:33";
  s.serial_log = "C:\\ProgramData\\pelmor\\log\\guest-console.log";
  s.unit_log = "C:\\ProgramData\\pelmor\\log\\pelmor-guest.log";
  return s;
}

// The base that the smaller cases build on. It has no hot-plug ceiling, console, disk or link, so
// a field that a case sets shows up alone in the result. With no qmp_sock the unit gets no
// ExecStop either.
QEMUSpec SmallGuest() {
  QEMUSpec s;
  s.binary = "qemu-system-x86_64.exe";
  s.accel = "tcg";
  s.memory_mb = 512;
  s.cores = 1;
  s.control_sock = "C:\\run\\ctl.sock";
  return s;
}

// What SmallGuest yields from the program up to its control port. It must change together with
// SmallGuest and with the opening options of qemuArgs. The closing blank lets a case append its
// next option directly.
constexpr std::string_view kSmallHead =
    "qemu-system-x86_64.exe -nodefaults -no-user-config -machine accel=tcg,hpet=off,vmport=off "
    "-global PIIX4_PM.disable_s3=1 -global PIIX4_PM.disable_s4=1 -m 512 -smp 1 -no-reboot "
    "-display none -device virtio-serial-pci -chardev "
    "socket,id=pelmorctl,path=C:\\run\\ctl.sock,server=on,wait=off -device "
    "virtserialport,chardev=pelmorctl,name=pelmor.control ";
// The part after the control port when serial_log is empty: both serial ports go to null devices,
// then the I/O thread. It ends without a blank, so a case that goes on must add one.
constexpr std::string_view kNoConsoleTail =
    "-chardev null,id=serial0 -serial chardev:serial0 -chardev null,id=serial1 -serial "
    "chardev:serial1 -object iothread,id=pelmor-io";

// One spec with what two paths must make of it: the quoted command line, and the log and stop
// command read from the unit's arguments.
struct CommandLineCase {
  std::string name;
  QEMUSpec spec;
  // What CreateProcessW is handed: the unit's command as one Windows command line.
  std::string command_line;
  std::string log;  // the unit's "append:" log
  bool exec_stop;   // the unit names the agent's power-button command
};

// The cases differ in what needs quoting: a program path and tap names with blanks, a comma beside
// a blank, and a backslash just before a closing quote. Arguments without a blank stay bare.
std::vector<CommandLineCase> CommandLineCases() {
  std::vector<CommandLineCase> cases;
  cases.push_back(
      {"installed guest", InstalledGuest(),
       "\"C:\\Program Files\\pelmor\\qemu\\qemu-system-x86_64.exe\" -nodefaults -no-user-config "
       "-machine accel=whpx:tcg,hpet=off,vmport=off -global PIIX4_PM.disable_s3=1 -global "
       "PIIX4_PM.disable_s4=1 -cpu max -m 1024,slots=26,maxmem=14336M -smp 4 -no-reboot -display "
       "none -device virtio-serial-pci -chardev "
       "socket,id=pelmorctl,path=C:\\ProgramData\\pelmor\\run\\ctl.sock,server=on,wait=off "
       "-device virtserialport,chardev=pelmorctl,name=pelmor.control -chardev "
       "socket,id=pelmoradmin,path=C:\\ProgramData\\pelmor\\run\\admin-port.sock,server=on,wait="
       "off -device virtserialport,chardev=pelmoradmin,name=pelmor.admin -qmp "
       "unix:C:\\ProgramData\\pelmor\\run\\qmp\\guest.sock,server=on,wait=off -chardev "
       "file,id=serial0,path=C:\\ProgramData\\pelmor\\log\\guest-console.log,append=on -serial "
       "chardev:serial0 -chardev null,id=serial1 -serial chardev:serial1 -object "
       "iothread,id=pelmor-io -drive "
       "file=C:\\ProgramData\\pelmor\\images\\guest.qcow2,if=none,format=qcow2,cache=writeback,"
       "readonly=on,id=pelmor-root -device "
       "virtio-blk-pci,drive=pelmor-root,iothread=pelmor-io,bootindex=0 -drive "
       "file=D:\\pelmor\\data.raw,if=none,format=raw,cache=writeback,werror=report,id=pelmor-"
       "data -device virtio-blk-pci,drive=pelmor-data,iothread=pelmor-io -drive "
       "file=C:\\ProgramData\\pelmor\\state\\state.raw,if=none,format=raw,cache=writeback,"
       "werror=report,id=pelmor-state -device "
       "virtio-blk-pci,drive=pelmor-state,iothread=pelmor-io,serial=pelmor-state -netdev "
       "user,id=net0,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3 -device "
       "virtio-net-pci,romfile=,netdev=net0 -netdev \"tap,id=net1,ifname=Pelmor guest "
       "link,script=no,downscript=no\" -device "
       "virtio-net-pci,romfile=,netdev=net1,mac=52:54:00:aa:bb:cc -netdev "
       "\"tap,id=net2,ifname=Ethernet 2,script=no,downscript=no\" -device "
       "virtio-net-pci,romfile=,netdev=net2,mac=52:54:00:11:22:33",
       "C:\\ProgramData\\pelmor\\log\\pelmor-guest.log", true});

  // Two layers of escaping meet in this path. optionValue doubles the comma for QEMU's option
  // parser, then the blank makes windowsCommandLine put quotes around the whole -chardev value.
  // The quotes alone would not keep QEMU from splitting at the comma.
  QEMUSpec comma = SmallGuest();
  comma.serial_log = "C:\\Users\\Ann, Bo\\console.log";
  cases.push_back(
      {"console path with a comma and a blank", comma,
       std::string(kSmallHead) +
           "-chardev \"file,id=serial0,path=C:\\Users\\Ann,, Bo\\console.log,append=on\" "
           "-serial chardev:serial0 -chardev null,id=serial1 -serial chardev:serial1 "
           "-object iothread,id=pelmor-io",
       "", false});

  QEMUSpec witness = SmallGuest();
  witness.data_dir = "C:\\Program Files\\pelmor\\qemu\\share\\";
  // A witness link alone is enough to bring in the user-mode net0. Without a witness_mac its
  // device has no mac= part.
  witness.witness_tap = "Pelmor witness";
  cases.push_back({"data folder ending in a backslash, witness link only", witness,
                   std::string(kSmallHead) + "-L \"C:\\Program Files\\pelmor\\qemu\\share\\\\\" " +
                       std::string(kNoConsoleTail) +
                       " -netdev user,id=net0,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3 -device "
                       "virtio-net-pci,romfile=,netdev=net0 -netdev \"tap,id=net3,ifname=Pelmor "
                       "witness,script=no,downscript=no\" -device "
                       "virtio-net-pci,romfile=,netdev=net3",
                   "", false});
  return cases;
}

// Takes each case down both routes: the command as one Windows line, and the unit's argument list
// parsed back into the fields the runner uses.
TEST(QemuLaunchWindowsTest, TheUnitsWindowsCommandLine) {
  const std::string agent = "C:\\Program Files\\pelmor\\pelmor-agent.exe";
  for (const CommandLineCase& c : CommandLineCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> exec = internal::launchExec(c.spec);
    EXPECT_EQ(internal::windowsCommandLine(exec), c.command_line);

    // The job-object runner acts on the unit's name, its "append:" log and the command.
    std::vector<std::string> args = internal::launchArgs(c.spec, agent);
    // front() on an empty vector is undefined, so the test has to stop here if there are no
    // arguments.
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "--unit=pelmor-guest.service");
    base::Result<internal::transient> t = internal::parseTransient(args);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->unit, "pelmor-guest.service");
    EXPECT_EQ(t->log, c.log);
    // The command must come back word for word after the "--", so that parsing the unit's
    // arguments neither splits nor joins any of them.
    EXPECT_EQ(t->exec, exec);
    // Joined by newlines, a property can be searched for with a newline on both sides, which
    // matches a whole argument and not a part of one. This works because the unit's name comes
    // first and the command last, so no property sits at either end.
    const std::string joined = base::Join(args, "\n");
    if (!c.log.empty()) {
      EXPECT_NE(joined.find("\nStandardOutput=append:" + c.log + "\n"), std::string::npos);
      EXPECT_NE(joined.find("\nStandardError=append:" + c.log + "\n"), std::string::npos);
    }
    // Compares two truths, so a case without a monitor socket also proves that the stop command is
    // absent. For the installed guest the text must match in full, with the agent's path unquoted
    // despite its blank.
    EXPECT_EQ(joined.find("\nExecStop=" + agent + " --guest-shutdown=" + c.spec.qmp_sock + "\n") !=
                  std::string::npos,
              c.exec_stop);
  }
}

std::string FakeQemu() { return testing::BesideTestBinary("pelmor_fake_qemu.exe"); }

// A folder holding the fake emulator as qemu-system-x86_64.exe, with `behaviour` as its
// fake-qemu.txt.
std::string FakeTree(const testing::TempDir& dir, std::string_view name,
                     std::string_view behaviour = "") {
  // Each tree gets its own copy because the fake emulator's files lie beside its program:
  // fake-qemu.txt steers it and args.txt is read back from there. The filesystem calls take no
  // error code, so a failed folder or copy throws and fails the test.
  const std::string tree = dir.Path(name);
  fs::create_directories(tree);
  fs::copy_file(FakeQemu(), tree + "\\qemu-system-x86_64.exe");
  if (!behaviour.empty()) dir.WriteFile(std::string(name) + "\\fake-qemu.txt", behaviour);
  return tree;
}

// The process id keeps test processes that run at the same time from using one unit name, and
// `what` separates the tests within a process. For process 4321 and "launch" the name is
// pelmor-test-4321-launch.service.
std::string UnitName(std::string_view what) {
  return fmt::format("pelmor-test-{}-{}.service", ::GetCurrentProcessId(), what);
}

// The launch's spec for a fake emulator under `dir`. Without a monitor: the launch then waits for
// the control socket and a live unit (Wine has no Unix sockets to dial a monitor on).
QEMUSpec FakeGuest(const testing::TempDir& dir, const std::string& tree, std::string_view unit) {
  // The run and log folders are not made here, so the launch has to make them itself.
  QEMUSpec s = SmallGuest();
  s.binary = tree + "\\qemu-system-x86_64.exe";
  s.accel = "whpx:tcg";
  s.control_sock = dir.Path("run\\ctl.sock");
  s.admin_port_sock = dir.Path("run\\admin-port.sock");
  s.system_tap = "Pelmor guest link";
  s.serial_log = dir.Path("log\\guest-console.log");
  s.unit_log = dir.Path("log\\pelmor-guest.log");
  s.unit = std::string(unit);
  return s;
}

// Polls because the emulator writes its log in its own time. It tries 100 times with 50 ms between
// tries, about five seconds in all. A missing file counts as empty text. On a time-out the last
// content is returned, so the caller's assertion fails and can print what was there.
std::string WaitForText(const std::string& path, std::string_view text) {
  std::string content;
  for (int i = 0; i < 100; ++i) {
    content = base::ReadFile(path).value_or("");
    if (content.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return content;
}

// Follows one guest through its whole life. The order matters: each step relies on the unit state
// the step before left behind, from running to adopted, stopped and removed.
TEST(QemuLaunchWindowsTest, LaunchedThroughJobUnitsAdoptedAndStopped) {
  testing::TempDir dir;
  const std::string tree = FakeTree(dir, "qemu");
  JobUnitRunner units;
  const QEMUSpec spec = FakeGuest(dir, tree, UnitName("launch"));
  // The limit covers the launch alone. It is cancelled before the assertions, so an ASSERT that
  // returns early cannot skip the cancel, and the guest has to outlive the context it was launched
  // with.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::Result<Guest> guest = Launch(ctx, units, spec);
  cancel();
  ASSERT_TRUE(guest) << guest.error().message();
  EXPECT_EQ(guest->ControlSock(), spec.control_sock);
  EXPECT_EQ(guest->unit(), spec.unit);

  // The emulator got its arguments as the Windows command line carried them.
  std::string got = base::ReadFile(tree + "\\args.txt").value_or("");
  // The fake writes one argument per line, each ended by a newline, and leaves out the program.
  // That is why the comparison uses qemuArgs and not launchExec.
  EXPECT_EQ(got, base::Join(internal::qemuArgs(spec), "\n") + "\n");
  // Both of its streams went to the unit's "append:" log; the console file was made for it.
  std::string log = WaitForText(spec.unit_log, "no accelerator but tcg");
  EXPECT_NE(log.find("fake qemu: machine up"), std::string::npos) << log;
  EXPECT_NE(log.find("fake qemu: no accelerator but tcg"), std::string::npos) << log;
  EXPECT_TRUE(base::Stat(spec.serial_log).has_value());
  // A later agent finds it running and adopts it.
  EXPECT_TRUE(Running(base::Context::Background(), units, spec));
  // Adoption gets no more than the runner and the spec, nothing from the first Guest, as a
  // restarted agent would have it. The stop below goes through this second handle to show that it
  // controls the same unit.
  Guest adopted = Adopt(units, spec);
  EXPECT_EQ(adopted.ControlSock(), spec.control_sock);
  EXPECT_EQ(adopted.unit(), spec.unit);
  ASSERT_TRUE(adopted.Stop());
  EXPECT_FALSE(Running(base::Context::Background(), units, spec));
  // A stopped unit can still be asked about by name, and RemoveUnit comes after that for this
  // reason.
  EXPECT_TRUE(internal::unitStopped(units, spec.unit));
  EXPECT_TRUE(RemoveUnit(units, spec.unit));
}

// The fake is told to exit at once. The error has to name the unit and carry the emulator's own
// message, not just report that the socket did not appear in time.
TEST(QemuLaunchWindowsTest, AnEmulatorThatExitsFailsTheLaunchWithItsLastWords) {
  testing::TempDir dir;
  const std::string tree = FakeTree(dir, "qemu", "exit-at-start\n");
  JobUnitRunner units;
  const QEMUSpec spec = FakeGuest(dir, tree, UnitName("exits"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::Result<Guest> guest = Launch(ctx, units, spec);
  cancel();
  ASSERT_FALSE(guest);
  EXPECT_EQ(guest.error().message(), "platform: guest unit " + spec.unit +
                                         " exited during its launch: qemu: qemu-system-x86_64: "
                                         "invalid accelerator whpx");
}

// Covers the results secureSocketDir can give: a nested folder made with its missing parents,
// success with nothing done for an empty path, and an error that stops the launch.
TEST(QemuLaunchWindowsTest, TheSocketFolderIsMadeOrTheLaunchRefuses) {
  testing::TempDir dir;
  ASSERT_TRUE(internal::secureSocketDir("QMP", dir.Path("run\\qmp\\guest.sock")));
  EXPECT_EQ(base::Stat(dir.Path("run\\qmp"))->kind, base::FileStat::Kind::kDir);
  EXPECT_TRUE(internal::secureSocketDir("QMP", ""));

  // A plain file holds the folder's name, so the folder cannot be made. Only the start of the
  // message is compared, since the rest is the text of the underlying error.
  dir.WriteFile("taken", "a file where the folder should be");
  base::Status refused = internal::secureSocketDir("QMP", dir.Path("taken\\guest.sock"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("platform: QMP dir " + dir.Path("taken") + ": "))
      << refused.error().message();
}

// Wine keeps no access lists: it answers one made of the file's Unix mode.
TEST(WindowsOnlyPrivateListsTest, TheSocketFolderAndTheDisksReadBackPrivate) {
  // Reads the lists back from the file system and compares them as text, so an entry inherited
  // from the temporary folder would show up as a difference.
  testing::TempDir dir;
  ASSERT_TRUE(internal::secureSocketDir("QMP", dir.Path("run\\qmp\\guest.sock")));
  base::Result<std::string> folder = base::win32::PathAcl(dir.Path("run\\qmp"));
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, base::win32::kPrivateFolderAcl);

  // This file lies outside run\qmp, so its private list has to come from AllocateThick and cannot
  // be handed down from the folder secured above.
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 4096));
  base::Result<std::string> disk = base::win32::PathAcl(dir.Path("data.raw"));
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(*disk, base::win32::kPrivateFileAcl);
}

// Runs the helper twice: first with nothing there, where it makes the folder and an empty file,
// then with a log over the cap and an older copy in the way.
TEST(QemuLaunchWindowsTest, SerialLogPastItsCapReplacesTheOlderCopy) {
  testing::TempDir dir;
  const std::string log = dir.Path("log\\guest-console.log");
  internal::prepareSerialLog(log);
  ASSERT_TRUE(base::Stat(log).has_value());
  // The older copy must exist before the second call, to show that the rename replaces it instead
  // of failing.
  dir.WriteFile("log\\guest-console.log.prev", "older");
  {
    // The block ends the handle's life before the log is prepared again. It is opened with sharing
    // off, so a rename would fail while it is still open.
    base::win32::UniqueHandle file(::CreateFileW(base::win32::Wide(log).c_str(), GENERIC_WRITE, 0,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    FILE_END_OF_FILE_INFO end{};
    // One byte past the cap is the smallest size that moves the log, since the helper compares
    // with ">"; a log of exactly kSerialLogMax stays. Setting the end of the file reaches that
    // size without writing the content.
    end.EndOfFile.QuadPart = internal::kSerialLogMax + 1;
    ASSERT_TRUE(::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end));
  }
  internal::prepareSerialLog(log);
  // The size tells the copies apart: "older" is five bytes long, so this one can only be the log
  // just moved. The new log starts empty.
  EXPECT_EQ(base::Stat(log + ".prev")->size, internal::kSerialLogMax + 1);
  EXPECT_EQ(base::Stat(log)->size, 0);
}

}  // namespace
}  // namespace pelmor::platform
