/*
 * Turns a QEMUSpec into lists of words, with no shell text and no side effects apart from looking
 * up the running program's path. qemuArgs builds QEMU's options, launchExec puts the program or
 * the descriptor-passing wrapper in front, and launchArgs puts the unit's properties in front of
 * that. An empty field mostly leaves its option out. The descriptor numbers in the wrapper's words
 * and in the -netdev options must agree, so both sides take them from kSysFD and kSvcFD.
 */
#include "agent/platform/qemu_spec.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/executable.h"

namespace pelmor::platform {

std::string QEMUSpec::UnitName() const { return unit.empty() ? std::string(kGuestUnit) : unit; }

namespace internal {

namespace {

constexpr std::string_view kCache = "writeback";

void add(std::vector<std::string>& args, std::initializer_list<std::string> items) {
  args.insert(args.end(), items);
}

// Adds a link as a backend and a device. The id must be the one already inside `netdev`, since
// QEMU joins the two by it. An empty mac leaves the address to QEMU, and the empty romfile= keeps
// the card from loading a boot ROM.
void addNic(std::vector<std::string>& args, std::string_view netdev, std::string_view id,
            std::string_view mac) {
  std::string device = fmt::format("virtio-net-pci,romfile=,netdev={}", id);
  if (!mac.empty()) device += fmt::format(",mac={}", optionValue(mac));
  add(args, {"-netdev", std::string(netdev), "-device", device});
}

// A failed lookup becomes "", which launchArgs takes as a reason to leave out the stop command.
std::string selfExecutable() { return base::Executable().value_or(""); }

}  // namespace

// For example "/run/a,b" becomes "/run/a,,b". Values that are an argument of their own, such as
// data_dir, must not pass through here, or the doubled comma would stay in them.
std::string optionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

bool fdPassed(std::string_view mode) { return mode == "macvtap" || mode == "ipvtap"; }

// With no room to grow, the plain size is given and the guest has no memory slots. This also
// covers the default ceiling of 0.
std::string memoryArg(const QEMUSpec& spec) {
  if (spec.memory_mb >= spec.max_memory_mb) return fmt::format("{}", spec.memory_mb);
  // Rounds up, so a last partial step still gets a slot: from 1024 to 1537 is 513 MiB, and (513 +
  // 511) / 512 gives 2. A very high ceiling stops at kMaxDIMMSlots, while maxmem keeps the value
  // asked for.
  int64_t slots = std::min<int64_t>(
      (spec.max_memory_mb - spec.memory_mb + kMemoryStepMB - 1) / kMemoryStepMB, kMaxDIMMSlots);
  return fmt::format("{},slots={},maxmem={}M", spec.memory_mb, slots, spec.max_memory_mb);
}

// Uses either fd or device, depending on the mode, and ignores the other. The script options keep
// QEMU from running its default interface scripts on a tap it opens by name.
std::string netdevArg(std::string_view id, std::string_view device, std::string_view mode, int fd) {
  if (fdPassed(mode)) return fmt::format("tap,id={},fd={}", id, fd);
  return fmt::format("tap,id={},ifname={},script=no,downscript=no", id, optionValue(device));
}

// The order is part of the result. Devices carry no PCI address, so QEMU assigns slots as they
// come, and moving one can change where the guest finds it.
std::vector<std::string> qemuArgs(const QEMUSpec& spec) {
  std::vector<std::string> args;
  add(args, {"-nodefaults", "-no-user-config"});
  add(args, {"-machine", fmt::format("accel={},hpet=off,vmport=off", optionValue(spec.accel))});
  add(args, {"-global", "PIIX4_PM.disable_s3=1", "-global", "PIIX4_PM.disable_s4=1"});
  if (!spec.cpu_model.empty()) add(args, {"-cpu", spec.cpu_model});
  add(args, {"-m", memoryArg(spec)});
  add(args, {"-smp", fmt::format("{}", spec.cores)});
  // A reboot inside the guest ends QEMU, and with the unit's Restart=no it stays down until
  // something launches it again.
  add(args, {"-no-reboot"});
  add(args, {"-display", "none"});
  add(args, {"-device", "virtio-serial-pci"});
  // wait=off lets the machine start before anyone has connected to the socket.
  add(args, {"-chardev",
             fmt::format("socket,id=pelmorctl,path={},server=on,wait=off",
                         optionValue(spec.control_sock)),
             "-device", "virtserialport,chardev=pelmorctl,name=pelmor.control"});
  if (!spec.admin_port_sock.empty()) {
    add(args, {"-chardev",
               fmt::format("socket,id=pelmoradmin,path={},server=on,wait=off",
                           optionValue(spec.admin_port_sock)),
               "-device", "virtserialport,chardev=pelmoradmin,name=pelmor.admin"});
  }
  if (!spec.qmp_sock.empty()) {
    add(args, {"-qmp", fmt::format("unix:{},server=on,wait=off", optionValue(spec.qmp_sock))});
  }
  if (!spec.data_dir.empty()) add(args, {"-L", spec.data_dir});
  if (!spec.serial_log.empty()) {
    add(args, {"-chardev",
               fmt::format("file,id=serial0,path={},append=on", optionValue(spec.serial_log))});
  } else {
    // serial0 must exist in this case too, because the -serial option below refers to it.
    add(args, {"-chardev", "null,id=serial0"});
  }
  add(args,
      {"-serial", "chardev:serial0", "-chardev", "null,id=serial1", "-serial", "chardev:serial1"});
  add(args, {"-object", "iothread,id=pelmor-io"});
  if (!spec.disk_image.empty()) {
    add(args, {"-drive",
               fmt::format("file={},if=none,format=qcow2,cache={},readonly=on,id=pelmor-root",
                           optionValue(spec.disk_image), kCache),
               "-device", "virtio-blk-pci,drive=pelmor-root,iothread=pelmor-io,bootindex=0"});
  }
  // werror=report passes a failed write on to the guest; by default QEMU would pause the machine
  // when the host's disk is full.
  if (!spec.data_disk.empty()) {
    add(args, {"-drive",
               fmt::format("file={},if=none,format=raw,cache={},werror=report,id=pelmor-data",
                           optionValue(spec.data_disk), kCache),
               "-device", "virtio-blk-pci,drive=pelmor-data,iothread=pelmor-io"});
  }
  if (!spec.state_disk.empty()) {
    add(args,
        {"-drive",
         fmt::format("file={},if=none,format=raw,cache={},werror=report,id=pelmor-state",
                     optionValue(spec.state_disk), kCache),
         "-device", "virtio-blk-pci,drive=pelmor-state,iothread=pelmor-io,serial=pelmor-state"});
  }
  if (!spec.machine_uuid.empty()) add(args, {"-uuid", spec.machine_uuid});
  if (!spec.service_tap.empty() || !spec.system_tap.empty() || !spec.witness_tap.empty()) {
    add(args, {"-netdev", "user,id=net0,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3", "-device",
               "virtio-net-pci,romfile=,netdev=net0"});
  }
  if (!spec.system_tap.empty()) {
    addNic(args, netdevArg("net1", spec.system_tap, spec.net_mode, kSysFD), "net1",
           spec.system_mac);
  }
  if (!spec.service_tap.empty()) {
    addNic(args, netdevArg("net2", spec.service_tap, spec.net_mode, kSvcFD), "net2",
           spec.service_mac);
  }
  if (!spec.witness_tap.empty()) {
    // The witness link is never handed to the wrapper, whatever the mode.
    addNic(args, netdevArg("net3", spec.witness_tap, "", 0), "net3", spec.witness_mac);
  }
  return args;
}

// In a descriptor mode the result is the wrapper, three words per link, "--", then QEMU. The
// witness link gets no words there.
std::vector<std::string> launchExec(const QEMUSpec& spec) {
  std::vector<std::string> qemu{spec.binary};
  std::vector<std::string> rest = qemuArgs(spec);
  qemu.insert(qemu.end(), rest.begin(), rest.end());
  if (!fdPassed(spec.net_mode)) return qemu;

  bool ipvtap = spec.net_mode == "ipvtap";
  std::vector<std::string> cmd{spec.net_wrap_bin};
  // An empty mac is still added as a word, since the groups are told apart by position. The
  // descriptor belongs to the role and not to the count: a service link alone still gets 4.
  auto triple = [&](const std::string& tap, const std::string& mac, int fd) {
    if (tap.empty()) return;
    if (ipvtap) {
      add(cmd, {"pelmor-hold/" + tap, "", fmt::format("{}", fd)});
    } else {
      add(cmd, {tap, mac, fmt::format("{}", fd)});
    }
  };
  triple(spec.system_tap, spec.system_mac, kSysFD);
  triple(spec.service_tap, spec.service_mac, kSvcFD);
  cmd.push_back("--");
  cmd.insert(cmd.end(), qemu.begin(), qemu.end());
  return cmd;
}

// Properties must come before the "--"; what follows it is the command.
std::vector<std::string> launchArgs(const QEMUSpec& spec, std::string_view agent_exe) {
  std::string unit = spec.UnitName();
  std::vector<std::string> args{"--unit=" + unit, "--collect", "-p", "Restart=no"};
  add(args, {"-p", fmt::format("Description=Pelmor guest VM ({})", unit)});
  // The leading "~" makes the whole list a deny list. With ENOSYS the calls fail as if the kernel
  // lacked them, and the process is not killed.
  add(args, {"-p", "SystemCallFilter=~io_uring_setup io_uring_enter io_uring_register"});
  add(args, {"-p", "SystemCallErrorNumber=ENOSYS"});
  // The stop command needs both the program to run and the socket to reach. Without either, the
  // time-out is left out as well.
  if (!agent_exe.empty() && !spec.qmp_sock.empty()) {
    add(args, {"-p", fmt::format("ExecStop={} --guest-shutdown={}", agent_exe, spec.qmp_sock)});
    add(args,
        {"-p",
         fmt::format("TimeoutStopSec={}",
                     std::chrono::duration_cast<std::chrono::seconds>(kGuestStopTimeout).count())});
  }
  if (!spec.unit_log.empty()) {
    add(args, {"-p", "StandardOutput=append:" + spec.unit_log, "-p",
               "StandardError=append:" + spec.unit_log});
  }
  args.push_back("--");
  std::vector<std::string> cmd = launchExec(spec);
  args.insert(args.end(), cmd.begin(), cmd.end());
  return args;
}

std::vector<std::string> launchArgs(const QEMUSpec& spec) {
  return launchArgs(spec, selfExecutable());
}

}  // namespace internal
}  // namespace pelmor::platform
