/*
 * Describes a test's guest machine and makes the network namespace its QEMU runs in.
 * QemuInNamespace writes a shell wrapper whose path can be given to TcgGuestSpec as `qemu`, so the
 * code that starts the machine need not know of the namespace. OnTestTap names the same tap that
 * QemuInNamespace creates, so the two must agree.
 */
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/process.h"
#include "testing/platform/tcg_guest_spec.h"

namespace pelmor::testing {

platform::QEMUSpec TcgGuestSpec(const std::string& folder, const std::string& qemu,
                                const std::string& disk_image, int64_t memory_mb) {
  platform::QEMUSpec s;
  s.binary = qemu;
  s.accel = "tcg";
  s.cpu_model = "max";
  s.memory_mb = memory_mb;
  s.cores = 2;
  s.disk_image = disk_image;
  s.state_disk = folder + "/disks/state.raw";
  s.control_sock = folder + "/run/control.sock";
  s.qmp_sock = folder + "/run/qmp.sock";
  s.serial_log = folder + "/log/serial.log";
  s.unit_log = folder + "/log/qemu.log";
  return s;
}

void OnTestTap(platform::QEMUSpec& spec, const std::string& mac) {
  spec.system_tap = "ptap0";
  spec.system_mac = mac;
  spec.net_mode = "tap";
}

base::Result<std::string> QemuInNamespace(const std::string& netns, const std::string& folder,
                                          const std::string& tap_address,
                                          const std::vector<std::string>& machine_args) {
  // The order matters: the namespace must exist before `ip -n` can enter it, and the tap before it
  // can take an address or come up.
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", netns},
      {"ip", "-n", netns, "link", "set", "lo", "up"},
      {"ip", "-n", netns, "tuntap", "add", "dev", "ptap0", "mode", "tap"}};
  if (!tap_address.empty()) {
    steps.push_back({"ip", "-n", netns, "addr", "add", tap_address, "dev", "ptap0"});
  }
  steps.push_back({"ip", "-n", netns, "link", "set", "ptap0", "up"});
  for (const auto& argv : steps) {
    if (auto done = base::RunChecked(base::Context::Background(), argv); !done) {
      return base::Fail(done.error());
    }
  }
  const std::string qemu = folder + "/qemu";
  std::string script = "#!/bin/sh\n";
  if (!machine_args.empty()) {
    std::string more;
    for (const std::string& arg : machine_args) {
      // Inside single quotes the shell takes every character literally except the closing quote,
      // so an argument holding one is refused, not escaped.
      if (arg.find('\'') != std::string::npos) {
        return base::Fail(base::Errorf("QEMU argument {} holds a quote", arg));
      }
      more += " '" + arg + "'";
    }
    // The spaces around $* let the pattern match the flag at either end of the line, and only as a
    // whole word. With machine_args {"-device", "x"}, `-nodefaults -m 512` becomes `-nodefaults -m
    // 512 -device x`, while `-version` stays as it is.
    script += fmt::format("case \" $* \" in *\" -nodefaults \"*) set -- \"$@\"{} ;; esac\n", more);
  }
  script += fmt::format("exec ip netns exec {} qemu-system-x86_64 \"$@\"\n", netns);
  // The temporary stream is flushed and closed when this statement ends, before the file is made
  // executable.
  std::ofstream(qemu) << script;
  std::error_code ec;
  std::filesystem::permissions(qemu, std::filesystem::perms::owner_all, ec);
  if (ec) return base::Fail(base::Errorf("chmod {}: {}", qemu, ec.message()));
  return qemu;
}

}  // namespace pelmor::testing
