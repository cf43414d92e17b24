/*
 * Holds the wording and verdicts of the platform-dependent rows, one table for Windows and one for
 * Linux. Code that builds rows takes a table by reference and picks from it, so the choosing rules
 * need no platform branches. Both tables are compiled on both platforms, which lets tests check
 * either one's words anywhere; only ThisPlatformTexts depends on the build.
 */
#include "agent/reportcard/platform_texts.h"

namespace pelmor::reportcard {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const PlatformTexts& WindowsTexts() {
  // Designated initializers must follow the order in which PlatformTexts declares its fields, and
  // a field left out would silently become an empty row. A row with an empty fix prints no fix
  // line.
  static const PlatformTexts texts{
      .admin_pass = {kPass, "running as an administrator", ""},
      .admin_refuse = {kRefuse, "not running as an administrator",
                       "run the installer as an administrator: it registers a service and builds "
                       "a network bridge"},
      .hypervisor_running = {kPass,
                             "the Windows hypervisor is running (WHPX can accelerate the VM)", ""},
      .hypervisor_pending = {kWarn,
                             "Windows Hypervisor Platform is on, and starts at the next restart",
                             "the install ends by asking for that restart; if this machine has "
                             "restarted since the feature was turned on, virtualization (VT-x / "
                             "AMD-V) is off in its firmware settings"},
      .hypervisor_none = {kRefuse, "Windows Hypervisor Platform is not enabled",
                          "the installer turns it on; by hand: Settings > Optional features > "
                          "More Windows features > Windows Hypervisor Platform, then restart"},
      .tap_pass = {kPass, "the TAP driver is installed", ""},
      .tap_refuse = {kRefuse, "the TAP driver (tap-windows6) is not installed",
                     "the installer installs it, before this check runs"},
      // Windows resolves .local names itself.
      .mdns_pass = {kPass, "this machine can resolve .local names (mDNS)", ""},
      .mdns_missing = {kPass, "this machine can resolve .local names (mDNS)", ""},
      .clock_fix =
          "turn on Settings > Time & language > Date & time > Set the time "
          "automatically; certificates, alerts and backups are dated by this clock",
      .install_command =
          "powershell -NoProfile -Command \"irm https://releases.pelmor.net/install.ps1 | iex\"",
  };
  return texts;
}

// The verdicts differ from the Windows table as well as the words: a missing hypervisor warns here
// but refuses there, and unresolved .local names warn here but pass there. Changing a status
// therefore changes what a machine is told, not just how.
const PlatformTexts& LinuxTexts() {
  static const PlatformTexts texts{
      .admin_pass = {kPass, "running as root", ""},
      .admin_refuse = {kRefuse, "not running as root",
                       "run the installer as root: it registers a service and builds a network "
                       "bridge"},
      .hypervisor_running = {kPass, "KVM is usable (it can accelerate the VM)", ""},
      // Linux turns nothing on at a restart; the row never says pending.
      .hypervisor_pending = {kPass, "KVM is usable (it can accelerate the VM)", ""},
      // The launch falls back to TCG, so a machine without KVM still runs the system.
      .hypervisor_none = {kWarn, "no usable KVM: the VM runs under TCG, several times slower",
                          "turn virtualization (VT-x / AMD-V) on in the firmware settings and load "
                          "kvm_intel or kvm_amd"},
      .tap_pass = {kPass, "the TUN/TAP device (/dev/net/tun) opens", ""},
      .tap_refuse = {kRefuse, "the TUN/TAP device (/dev/net/tun) does not open",
                     "load the tun module (modprobe tun)"},
      .mdns_pass = {kPass, "this machine can resolve .local names (mDNS)", ""},
      .mdns_missing = {kWarn, "this machine cannot resolve .local names (mDNS)",
                       "install libnss-mdns (or turn on systemd-resolved's mDNS) and name it on "
                       "the hosts line of /etc/nsswitch.conf; until then open the dashboard by "
                       "its address"},
      .clock_fix =
          "run `timedatectl set-ntp true`; certificates, alerts and backups are dated "
          "by this clock",
      .install_command = "sh -c \"$(curl -fsSL https://releases.pelmor.net/install.sh)\"",
  };
  return texts;
}

// The choice is made at compile time, so a binary cannot switch tables while running.
const PlatformTexts& ThisPlatformTexts() {
#ifdef _WIN32
  return WindowsTexts();
#else
  return LinuxTexts();
#endif
}

}  // namespace pelmor::reportcard
