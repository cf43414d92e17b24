/*
 * Pins the text that the spec functions produce, comparing whole argument lists in order where
 * possible. Nothing is launched and no path has to exist, since the functions only build strings.
 * fullSpec feeds the long expected lists, while the smaller tests start from an empty QEMUSpec and
 * set just the fields their rule depends on. The tests climb the same layers as the code: qemuArgs
 * with its helpers, then launchExec, then launchArgs.
 */
#include "agent/platform/qemu_spec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmor::platform::internal {
namespace {

using ::testing::ElementsAreArray;

// Sets all fields but unit and net_wrap_bin, so that each optional part of the command appears and
// the unit falls back to its default name. A new field belongs here as well as in the expected
// list below.
QEMUSpec fullSpec() {
  QEMUSpec s;
  s.binary = "qemu-system-x86_64";
  s.accel = "whpx:tcg";
  s.cpu_model = "max";
  s.memory_mb = 2048;
  // 14336 - 2048 leaves 12288 MiB, which is 24 steps of 512, hence slots=24 below.
  s.max_memory_mb = 14336;
  s.cores = 4;
  s.disk_image = "/var/lib/pelmor/guest.qcow2";
  s.data_disk = "/var/lib/pelmor/data.raw";
  s.state_disk = "/var/lib/pelmor/state.raw";
  s.machine_uuid = "0d1f7c6a-1b2c-5d3e-8f40-112233445566";
  s.control_sock = "/run/pelmor/control.sock";
  s.admin_port_sock = "/run/pelmor/admin.sock";
  s.qmp_sock = "/run/pelmor/qmp.sock";
  s.service_tap = "pelmor-svc";
  s.service_mac = "52:54:00:aa:bb:cc";
  s.system_tap = "pelmor-sys";
  s.system_mac = "52:54:00:f5:03:45";
  s.witness_tap = "pelmor-wit";
  s.witness_mac = "52:54:00:01:02:03";
  // "tap" is not a descriptor mode, so links are opened by interface name and the wrapper stays
  // out.
  s.net_mode = "tap";
  s.serial_log = "/var/log/pelmor/serial.log";
  s.unit_log = "/var/log/pelmor/pelmor-guest.log";
  s.data_dir = "/usr/share/qemu";
  return s;
}

// The list is compared element by element, so an added, missing or moved option fails the test.
// The links come out as net0, net1 for system, net2 for service and net3 for witness, whatever the
// order in which the spec sets them.
TEST(QemuArgs, FullSpecGolden) {
  std::vector<std::string> want = {
      "-nodefaults",
      "-no-user-config",
      "-machine",
      "accel=whpx:tcg,hpet=off,vmport=off",
      "-global",
      "PIIX4_PM.disable_s3=1",
      "-global",
      "PIIX4_PM.disable_s4=1",
      "-cpu",
      "max",
      "-m",
      "2048,slots=24,maxmem=14336M",
      "-smp",
      "4",
      "-no-reboot",
      "-display",
      "none",
      "-device",
      "virtio-serial-pci",
      "-chardev",
      "socket,id=pelmorctl,path=/run/pelmor/control.sock,server=on,wait=off",
      "-device",
      "virtserialport,chardev=pelmorctl,name=pelmor.control",
      "-chardev",
      "socket,id=pelmoradmin,path=/run/pelmor/admin.sock,server=on,wait=off",
      "-device",
      "virtserialport,chardev=pelmoradmin,name=pelmor.admin",
      "-qmp",
      "unix:/run/pelmor/qmp.sock,server=on,wait=off",
      "-L",
      "/usr/share/qemu",
      "-chardev",
      "file,id=serial0,path=/var/log/pelmor/serial.log,append=on",
      "-serial",
      "chardev:serial0",
      "-chardev",
      "null,id=serial1",
      "-serial",
      "chardev:serial1",
      "-object",
      "iothread,id=pelmor-io",
      "-drive",
      "file=/var/lib/pelmor/"
      "guest.qcow2,if=none,format=qcow2,cache=writeback,readonly=on,id=pelmor-root",
      "-device",
      "virtio-blk-pci,drive=pelmor-root,iothread=pelmor-io,bootindex=0",
      "-drive",
      "file=/var/lib/pelmor/"
      "data.raw,if=none,format=raw,cache=writeback,werror=report,id=pelmor-data",
      "-device",
      "virtio-blk-pci,drive=pelmor-data,iothread=pelmor-io",
      "-drive",
      "file=/var/lib/pelmor/"
      "state.raw,if=none,format=raw,cache=writeback,werror=report,id=pelmor-state",
      "-device",
      "virtio-blk-pci,drive=pelmor-state,iothread=pelmor-io,serial=pelmor-state",
      "-uuid",
      "0d1f7c6a-1b2c-5d3e-8f40-112233445566",
      "-netdev",
      "user,id=net0,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3",
      "-device",
      "virtio-net-pci,romfile=,netdev=net0",
      "-netdev",
      "tap,id=net1,ifname=pelmor-sys,script=no,downscript=no",
      "-device",
      "virtio-net-pci,romfile=,netdev=net1,mac=52:54:00:f5:03:45",
      "-netdev",
      "tap,id=net2,ifname=pelmor-svc,script=no,downscript=no",
      "-device",
      "virtio-net-pci,romfile=,netdev=net2,mac=52:54:00:aa:bb:cc",
      "-netdev",
      "tap,id=net3,ifname=pelmor-wit,script=no,downscript=no",
      "-device",
      "virtio-net-pci,romfile=,netdev=net3,mac=52:54:00:01:02:03",
  };
  EXPECT_THAT(qemuArgs(fullSpec()), ElementsAreArray(want));
}

// Shows what remains when the optional fields are empty. There is no -cpu, and -m is a plain
// number because the ceiling of 0 lies below the boot memory. The I/O thread is present even
// without a disk to use it.
TEST(QemuArgs, MinimalSpecHasNoNetworkNoQmpNullConsole) {
  QEMUSpec s;
  s.binary = "qemu";
  s.accel = "tcg";
  s.memory_mb = 1024;
  s.cores = 2;
  s.control_sock = "/c.sock";
  std::vector<std::string> want = {
      "-nodefaults",
      "-no-user-config",
      "-machine",
      "accel=tcg,hpet=off,vmport=off",
      "-global",
      "PIIX4_PM.disable_s3=1",
      "-global",
      "PIIX4_PM.disable_s4=1",
      "-m",
      "1024",
      "-smp",
      "2",
      "-no-reboot",
      "-display",
      "none",
      "-device",
      "virtio-serial-pci",
      "-chardev",
      "socket,id=pelmorctl,path=/c.sock,server=on,wait=off",
      "-device",
      "virtserialport,chardev=pelmorctl,name=pelmor.control",
      "-chardev",
      "null,id=serial0",
      "-serial",
      "chardev:serial0",
      "-chardev",
      "null,id=serial1",
      "-serial",
      "chardev:serial1",
      "-object",
      "iothread,id=pelmor-io",
  };
  EXPECT_THAT(qemuArgs(s), ElementsAreArray(want));
}

// The paths are chosen to look like options. Undoubled, the comma in the control path would end it
// at /run/a and turn server=off/c.sock into a setting of its own.
TEST(QemuArgs, CommasInPathsAreDoubled) {
  QEMUSpec s = fullSpec();
  s.control_sock = "/run/a,server=off/c.sock";
  s.qmp_sock = "/run/a,b/qmp.sock";
  s.serial_log = "/log/x,append=off";
  s.state_disk = "/d/state,readonly=on.raw";
  std::vector<std::string> args = qemuArgs(s);
  // Looks for a whole argument, so a match also proves that nothing was added before or after the
  // expected text.
  auto has = [&](const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  };
  EXPECT_TRUE(has("socket,id=pelmorctl,path=/run/a,,server=off/c.sock,server=on,wait=off"));
  EXPECT_TRUE(has("unix:/run/a,,b/qmp.sock,server=on,wait=off"));
  // The append=off stays inside the file name, and the real append=on still follows as the option.
  EXPECT_TRUE(has("file,id=serial0,path=/log/x,,append=off,append=on"));
  EXPECT_TRUE(
      has("file=/d/state,,readonly=on.raw,if=none,format=raw,cache=writeback,"
          "werror=report,id=pelmor-state"));
}

// The mode would give the other links a descriptor, but the witness is opened by name. Its
// presence alone also brings in net0.
TEST(QemuArgs, WitnessOnlyGetsUserNetAndNamedTapEvenInMacvtap) {
  QEMUSpec s;
  s.control_sock = "/c";
  s.witness_tap = "wit0";
  s.net_mode = "macvtap";
  std::vector<std::string> args = qemuArgs(s);
  // The last eight words are two links of four words each: -netdev and its value, -device and its
  // value. Without a witness_mac the last one ends at netdev=net3.
  std::vector<std::string> tail(args.end() - 8, args.end());
  EXPECT_THAT(tail, ElementsAreArray(std::vector<std::string>{
                        "-netdev", "user,id=net0,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3",
                        "-device", "virtio-net-pci,romfile=,netdev=net0", "-netdev",
                        "tap,id=net3,ifname=wit0,script=no,downscript=no", "-device",
                        "virtio-net-pci,romfile=,netdev=net3"}));
}

// Walks along the edges of the slot count. 1536 is exactly one step above 1024 and gives one slot;
// a single MiB more needs a second. For 1000000 the division rounds up to 1952 slots, which the
// limit cuts to 256, while maxmem is left as asked.
TEST(MemoryArg, Cases) {
  struct Case {
    int64_t mem, max;
    std::string want;
  } cases[] = {
      {1024, 0, "1024"},
      {1024, 1024, "1024"},
      {2048, 1024, "2048"},  // a ceiling below the boot memory gives no hot-plug
      {1024, 1536, "1024,slots=1,maxmem=1536M"},
      {1024, 1537, "1024,slots=2,maxmem=1537M"},
      {2048, 14336, "2048,slots=24,maxmem=14336M"},
      {1024, 1000000, "1024,slots=256,maxmem=1000000M"},
  };
  for (const Case& c : cases) {
    QEMUSpec s;
    s.memory_mb = c.mem;
    s.max_memory_mb = c.max;
    // The two sizes are printed on a failure, since the cases have no names.
    EXPECT_EQ(memoryArg(s), c.want) << c.mem << " " << c.max;
  }
}

// An empty mode behaves like "tap": the interface is named and the fd argument is ignored. In the
// two descriptor modes it is the other way round, and tap0 does not appear in the result.
TEST(NetdevArg, Modes) {
  EXPECT_EQ(netdevArg("net1", "tap0", "tap", 3), "tap,id=net1,ifname=tap0,script=no,downscript=no");
  EXPECT_EQ(netdevArg("net1", "tap0", "", 3), "tap,id=net1,ifname=tap0,script=no,downscript=no");
  EXPECT_EQ(netdevArg("net1", "tap0", "macvtap", 3), "tap,id=net1,fd=3");
  EXPECT_EQ(netdevArg("net2", "tap0", "ipvtap", 4), "tap,id=net2,fd=4");
  EXPECT_TRUE(fdPassed("macvtap"));
  EXPECT_TRUE(fdPassed("ipvtap"));
  EXPECT_FALSE(fdPassed("tap"));
}

// In this mode the wrapper gets a name under pelmor-hold/ in place of the tap itself, and an empty
// word where the address would be.
TEST(LaunchExec, IpvtapWrapsWithHoldDevices) {
  QEMUSpec s;
  s.binary = "/usr/bin/qemu";
  s.control_sock = "/c";
  s.system_tap = "sys0";
  // Set on purpose: the address must not reach the wrapper's words in this mode, though it still
  // goes into QEMU's device option.
  s.system_mac = "52:54:00:00:00:01";
  s.service_tap = "svc0";
  s.net_mode = "ipvtap";
  s.net_wrap_bin = "/opt/netwrap";
  std::vector<std::string> cmd = launchExec(s);
  // Nine words: the wrapper, two groups of three, the "--" and the program.
  std::vector<std::string> head(cmd.begin(), cmd.begin() + 9);
  EXPECT_THAT(head, ElementsAreArray(std::vector<std::string>{"/opt/netwrap", "pelmor-hold/sys0",
                                                              "", "3", "pelmor-hold/svc0", "", "4",
                                                              "--", "/usr/bin/qemu"}));
  // The numbers in QEMU's options must be the ones given to the wrapper above, or QEMU would use a
  // descriptor that is not its tap.
  EXPECT_NE(std::find(cmd.begin(), cmd.end(), "tap,id=net1,fd=3"), cmd.end());
  EXPECT_NE(std::find(cmd.begin(), cmd.end(), "tap,id=net2,fd=4"), cmd.end());
}

// Here the wrapper gets the tap and its address unchanged. The service link keeps descriptor 4
// although no system link takes 3, and the witness tap adds no group, so "--" follows directly.
TEST(LaunchExec, MacvtapServiceOnlyOneTriple) {
  QEMUSpec s;
  s.binary = "qemu";
  s.control_sock = "/c";
  s.service_tap = "svc0";
  s.service_mac = "52:54:00:00:00:02";
  s.witness_tap = "wit0";
  s.net_mode = "macvtap";
  s.net_wrap_bin = "wrap";
  std::vector<std::string> cmd = launchExec(s);
  std::vector<std::string> head(cmd.begin(), cmd.begin() + 6);
  EXPECT_THAT(head, ElementsAreArray(std::vector<std::string>{"wrap", "svc0", "52:54:00:00:00:02",
                                                              "4", "--", "qemu"}));
}

// Without a descriptor mode the command is the program and its arguments. The one extra word is
// the program itself, which also shows that no wrapper or "--" was added.
TEST(LaunchExec, PlainModeIsQemuItself) {
  QEMUSpec s = fullSpec();
  std::vector<std::string> cmd = launchExec(s);
  ASSERT_FALSE(cmd.empty());
  EXPECT_EQ(cmd[0], "qemu-system-x86_64");
  EXPECT_EQ(cmd.size(), qemuArgs(s).size() + 1);
}

// Checks the properties in order up to the first word of the command. The unit's name appears
// twice, as the name and within the description, both from UnitName. TimeoutStopSec is
// kGuestStopTimeout written as plain seconds.
TEST(LaunchArgs, FullSpec) {
  QEMUSpec s = fullSpec();
  std::vector<std::string> args = launchArgs(s, "/opt/pelmor/pelmor-agent");
  std::vector<std::string> head(args.begin(), args.begin() + 20);
  EXPECT_THAT(head, ElementsAreArray(std::vector<std::string>{
                        "--unit=pelmor-guest.service",
                        "--collect",
                        "-p",
                        "Restart=no",
                        "-p",
                        "Description=Pelmor guest VM (pelmor-guest.service)",
                        "-p",
                        "SystemCallFilter=~io_uring_setup io_uring_enter io_uring_register",
                        "-p",
                        "SystemCallErrorNumber=ENOSYS",
                        "-p",
                        "ExecStop=/opt/pelmor/pelmor-agent --guest-shutdown=/run/pelmor/qmp.sock",
                        "-p",
                        "TimeoutStopSec=75",
                        "-p",
                        "StandardOutput=append:/var/log/pelmor/pelmor-guest.log",
                        "-p",
                        "StandardError=append:/var/log/pelmor/pelmor-guest.log",
                        "--",
                        "qemu-system-x86_64"}));
  // There are 19 words before the command: the name, --collect, eight -p pairs and the "--".
  EXPECT_EQ(args.size(), 19 + launchExec(s).size());
}

// With no monitor socket and no log, the properties for stopping and for output are gone, and "--"
// comes right after the system call settings.
TEST(LaunchArgs, NoQmpNoLogNamedUnit) {
  QEMUSpec s;
  s.binary = "qemu";
  s.control_sock = "/c";
  s.unit = "test-guest.service";
  std::vector<std::string> args = launchArgs(s, "/opt/agent");
  std::vector<std::string> head(args.begin(), args.begin() + 12);
  EXPECT_THAT(head, ElementsAreArray(std::vector<std::string>{
                        "--unit=test-guest.service", "--collect", "-p", "Restart=no", "-p",
                        "Description=Pelmor guest VM (test-guest.service)", "-p",
                        "SystemCallFilter=~io_uring_setup io_uring_enter io_uring_register", "-p",
                        "SystemCallErrorNumber=ENOSYS", "--", "qemu"}));
  // Without the agent's own path there is no stop command either.
  s.qmp_sock = "/q";
  std::vector<std::string> unknown = launchArgs(s, "");
  EXPECT_EQ(std::count_if(unknown.begin(), unknown.end(),
                          [](const std::string& a) { return a.starts_with("ExecStop="); }),
            0);
}

// The fallback applies when unit is empty; a name that is set is returned unchanged, with no
// suffix added.
TEST(UnitName, DefaultsToGuestUnit) {
  QEMUSpec s;
  EXPECT_EQ(s.UnitName(), "pelmor-guest.service");
  s.unit = "x.service";
  EXPECT_EQ(s.UnitName(), "x.service");
}

}  // namespace
}  // namespace pelmor::platform::internal
