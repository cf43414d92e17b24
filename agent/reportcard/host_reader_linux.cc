/*
 * Answers the card's questions on Linux from /proc, /etc, device nodes and system calls, with
 * network questions passed to the nic code and disk lookups to the internal helpers. The object
 * holds just its options and a command runner; each network question builds its own inventory, so
 * no network state is shared between calls. Most failures become false, zero or empty text, while
 * DataDisks and RunSMART hand the outcome back to the caller.
 */
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/nic/fingerprint.h"
#include "agent/nic/inventory.h"
#include "agent/nic/linux_inventory.h"
#include "agent/reportcard/linux_block_devices.h"
#include "agent/reportcard/linux_facts.h"
#include "agent/reportcard/linux_host_reader.h"
#include "base/read_file.h"
#include "base/unique_fd.h"

namespace pelmor::reportcard {
namespace {

// The one KVM interface version there has ever been.
constexpr int kKVMAPIVersion = 12;

std::set<std::string> cpuFlagsHere() {
  // Reads with a limit of 8 MiB. A failed read gives an empty set, so both the AES and the
  // virtualization questions then answer no.
  base::Result<std::string> cpuinfo = base::ReadFile("/proc/cpuinfo", 8 << 20);
  return cpuinfo ? internal::cpuFlags(*cpuinfo) : std::set<std::string>{};
}

// A variable set to the empty string counts as unset.
std::string envOr(const std::string& name, const std::string& otherwise) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0' ? value : otherwise;
}

}  // namespace

LinuxHostReader::LinuxHostReader(HostOptions options, std::shared_ptr<base::CommandRunner> runner)
    : options_(std::move(options)), runner_(std::move(runner)) {
  // A null runner means real commands; passing one lets a caller supply smartctl's answers.
  if (!runner_) runner_ = std::make_shared<base::OsCommandRunner>();
}

Places LinuxHostReader::Paths() {
  // DATA_DISK and STATE_DISK each replace the whole image path, not just the folder. Without them,
  // a data folder of /srv/p gives /srv/p/state/data.img.
  const std::string state = options_.data_folder + "/state/";
  return {.data_folder = options_.data_folder,
          .data_disk = envOr("DATA_DISK", state + "data.img"),
          .state_disk = envOr("STATE_DISK", state + "state.img")};
}

std::string LinuxHostReader::Getenv(const std::string& name) { return envOr(name, ""); }

bool LinuxHostReader::Exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

bool LinuxHostReader::Elevated() { return ::geteuid() == 0; }

bool LinuxHostReader::CPUAES() { return cpuFlagsHere().contains("aes"); }

HypervisorState LinuxHostReader::Hypervisor(const base::Context& /*ctx*/) {
  // /dev/kvm can answer on a machine without the processor's virtualization (a nested module
  // that boots no kernel), so the flags must agree.
  const std::set<std::string> flags = cpuFlagsHere();
  // Intel processors list vmx and AMD ones svm; either will do.
  if (!flags.contains("vmx") && !flags.contains("svm")) return {};
  base::UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (!kvm.valid()) return {};
  // Opening the device is not enough: it must also answer with the expected interface version.
  // Pending stays false here, as no restart is waited for.
  return {.running = ::ioctl(kvm.get(), KVM_GET_API_VERSION, 0) == kKVMAPIVersion};
}

bool LinuxHostReader::TAP() {
  // Opening the node creates no interface, so the question leaves nothing behind on the machine.
  base::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  return tun.valid();
}

bool LinuxHostReader::MDNS() {
  base::Result<std::string> text = base::ReadFile("/etc/nsswitch.conf");
  return text && internal::resolvesLocal(*text);
}

int64_t LinuxHostReader::MemTotalMB() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes, so the product is taken in 64 bits before it is cut
  // to MiB.
  return static_cast<int64_t>((static_cast<uint64_t>(info.totalram) * info.mem_unit) >> 20);
}

int64_t LinuxHostReader::DiskFreeMB(const std::string& path) {
  struct statvfs fs {};
  // An empty path must be turned away first, because nearestExisting would make it "/" and the
  // root volume would be measured instead.
  if (path.empty() || ::statvfs(internal::nearestExisting(path).c_str(), &fs) != 0) return 0;
  // f_bavail leaves out the blocks reserved for root, and it is counted in units of f_frsize, not
  // f_bsize.
  return internal::freeMB(fs.f_bavail, fs.f_frsize);
}

nic::Selection LinuxHostReader::Choose(const base::Context& ctx, const std::string& named) {
  nic::LinuxInventory platform;
  // The inventory lives only for this call.
  return nic::Choose(ctx, nic::Inventory(platform), named, "");
}

uint64_t LinuxHostReader::Speed(const std::string& dev) {
  nic::LinuxInventory platform;
  return nic::Inventory(platform).Speed(dev);
}

bool LinuxHostReader::Leased(const std::string& dev) {
  nic::LinuxInventory platform;
  return nic::Inventory(platform).Leased(dev);
}

std::string LinuxHostReader::HostCIDR(const std::string& dev) {
  nic::LinuxInventory platform;
  return nic::HostCIDR(nic::Inventory(platform), dev);
}

bool LinuxHostReader::AddressAnswers(const base::Context& ctx, const std::string& cidr) {
  const std::optional<nic::IPv4Prefix> target = nic::ParseIPv4Prefix(cidr);
  if (!target) return false;
  // Asked on the interface whose own network holds the address: nothing elsewhere can answer ARP.
  nic::LinuxInventory platform;
  for (const nic::Adapter& adapter : platform.Adapters()) {
    // Loopback and adapters without a hardware address cannot take part in ARP.
    if (adapter.if_type == nic::kIfTypeLoopback || adapter.mac.empty()) continue;
    for (const nic::IPv4Prefix& own : platform.Prefixes4(adapter)) {
      if (!own.Contains(target->addr)) continue;
      // The first adapter whose network holds the address decides, even when nobody answers there;
      // later adapters are not tried.
      return !platform.NeighbourMAC(ctx, adapter, target->addr).empty();
    }
  }
  return false;
}

std::string LinuxHostReader::NTPSynced(const base::Context& /*ctx*/) {
  struct timex state {};
  // A zeroed timex sets no mode bits, so the call only reads the clock's state. An unsynchronised
  // clock may return a positive code, so only a negative result is a failure.
  if (::adjtimex(&state) < 0) return "";
  return (state.status & STA_UNSYNC) != 0 ? "no" : "yes";
}

base::Result<std::vector<std::string>> LinuxHostReader::DataDisks(const std::string& folder) {
  return internal::wholeDisksUnder(folder);
}

SMARTRun LinuxHostReader::RunSMART(const base::Context& ctx, const std::string& device) {
  // The report is on standard output; smartctl's exit status carries its problems as bits.
  base::RunOptions options;
  // Keeps standard error out of the output, which is to be parsed as JSON.
  options.output = base::OutputMode::kSeparate;
  // With "-n standby", smartctl leaves a disk that has spun down asleep instead of waking it for
  // the check.
  base::RunResult run =
      runner_->Run(ctx, {kSmartctl, "-j", "-H", "-A", "-n", "standby", device}, options);
  return {.output = std::move(run.output), .status = std::move(run.status)};
}

std::unique_ptr<HostReader> ThisHost(HostOptions options) {
  return std::make_unique<LinuxHostReader>(std::move(options));
}

}  // namespace pelmor::reportcard
