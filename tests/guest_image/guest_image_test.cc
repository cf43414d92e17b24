// The guest system image for real: Debian with systemd as PID 1, booted from its read-only disk
// through the host's own launch code (the real QEMU command line, as a cgroup unit) under TCG,
// serving our guest agent over the control channel.
#include "testing/platform/guest_image.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/client/client.h"
#include "agent/guestagent/storage/qgroups.h"
#include "agent/guestfirmware/conn.h"
#include "agent/host/guest/dress.h"
#include "agent/host/machine/connect.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/qmp.h"
#include "agent/platform/service_control.h"
#include "agent/platform/thick_disk.h"
#include "base/base64.h"
#include "base/duration.h"
#include "base/process.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "shared/nodestorage/spec.h"
#include "shared/routes/table.h"
#include "shared/telemetry/node_resources.h"
#include "testing/host/rest_store.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/tcg_guest_spec.h"
#include "testing/registry/oci_registry.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Boot under TCG; the goal on this machine is a minute, a loaded machine takes longer.
constexpr auto kFirstAnswer = 300s;
constexpr auto kAttempt = 5s;
constexpr auto kAnswer = 60s;
constexpr int64_t kStateDiskBytes = int64_t{128} << 20;

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One boot's guest: its folder (disks, sockets, logs), its units, QEMU and the agent's client.
struct BootedGuest {
  testing::TempDir dir;
  std::string qemu = "qemu-system-x86_64";
  std::string netns;        // QEMU runs in this network namespace when set
  bool admin_port = false;  // the guest gets the admin port's serial line
  std::unique_ptr<platform::CgroupUnitRunner> units;
  std::unique_ptr<guestagent::Client> client;
  guestagent::Hello hello;
  // A registry in the namespace, for the shared guest's cases: started by the first that needs
  // one, holding the images they published (by name).
  std::unique_ptr<testing::OciRegistry> registry;
  std::set<std::string> published;
  int registries = 0;
};

class GuestImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = testing::GuestImageMissing();
    if (!skip_.empty()) return;
    auto started = std::chrono::steady_clock::now();
    auto image = testing::BuildGuestImage(PELMOR_GUEST_AGENT_BINARY, {}, {PELMOR_DASHBOARD_BINARY});
    if (!image) {
      setup_error_ = image.error().message();
      return;
    }
    image_ = image->path;
    fmt::print("guest image: {} ({} MiB), ready after {} ms\n", image_,
               std::filesystem::file_size(image_) >> 20,
               Millis(std::chrono::steady_clock::now() - started));
  }

  void SetUp() override {
    if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    auto opened = platform::CgroupUnitRunner::Open(
        fmt::format("pelmor-image-test-{}-{}", getpid(), ++boots_));
    ASSERT_TRUE(opened) << opened.error().message();
    vm_->units = std::move(*opened);
    std::filesystem::create_directories(vm_->dir.Path("disks"));
    ASSERT_TRUE(platform::AllocateThick(vm_->dir.Path("disks/state.raw"), kStateDiskBytes));
  }

  // Moves QEMU into a network namespace of the test's own, with a tap for the system link: the
  // guest then gets QEMU's user network, whose host address 10.0.2.2 is that namespace's
  // loopback.
  void UseNetworkNamespace() {
    vm_->netns = fmt::format("pelmor-gi-{}-{}", getpid(), boots_);
    auto qemu = testing::QemuInNamespace(vm_->netns, vm_->dir.path());
    ASSERT_TRUE(qemu) << qemu.error().message();
    vm_->qemu = *qemu;
  }

  // Why the registry's cases cannot run on this machine, empty when they can.
  static std::string RegistryMissing() {
    for (const char* tool : {"docker-registry", "buildah", "curl"}) {
      if (!base::LookPath(tool))
        return fmt::format("{} is not installed (see scripts/packages)", tool);
    }
    return "";
  }

  // A local registry in the test's network namespace, holding one busybox image `name`:1 that
  // runs `cmd`; the guest reaches it at 10.0.2.2 once UserNetworkUp has run.
  void StartRegistry(std::unique_ptr<testing::OciRegistry>& registry, const std::string& name,
                     const std::vector<std::string>& cmd) {
    if (std::string missing = RegistryMissing(); !missing.empty()) {
      PELMOR_SKIP_WITHOUT_PEER(missing);
    }
    ASSERT_NO_FATAL_FAILURE(UseNetworkNamespace());
    ASSERT_NO_FATAL_FAILURE(OpenRegistry(registry));
    ASSERT_NO_FATAL_FAILURE(Publish(*registry, name, cmd));
  }

  // The shared guest's registry (see BootShared), started in its namespace when it has none,
  // holding the busybox image `name`:1 that runs `cmd`.
  void SharedRegistry(testing::OciRegistry*& registry, const std::string& name,
                      const std::vector<std::string>& cmd) {
    if (vm_->registry == nullptr) {
      ASSERT_NO_FATAL_FAILURE(OpenRegistry(vm_->registry));
      vm_->published.clear();
    }
    registry = vm_->registry.get();
    if (vm_->published.contains(name)) return;
    ASSERT_NO_FATAL_FAILURE(Publish(*registry, name, cmd));
    vm_->published.insert(name);
  }

  void OpenRegistry(std::unique_ptr<testing::OciRegistry>& registry) {
    const std::string folder = vm_->dir.Path(fmt::format("registry-{}", ++vm_->registries));
    auto started = testing::OciRegistry::Start(Within(5min), folder, vm_->netns);
    ASSERT_TRUE(started) << started.error().message();
    registry = std::move(*started);
  }

  void Publish(testing::OciRegistry& registry, const std::string& name,
               const std::vector<std::string>& cmd) {
    if (!std::filesystem::exists(vm_->dir.Path("app/bin/busybox"))) {
      std::filesystem::create_directories(vm_->dir.Path("app/bin"));
      std::filesystem::copy_file("/bin/busybox", vm_->dir.Path("app/bin/busybox"));
    }
    auto ref = registry.Publish(Within(5min), vm_->dir.Path("app"), name, "1", cmd);
    ASSERT_TRUE(ref) << ref.error().message();
  }

  // The user network's link (QEMU's first MAC) gets the address QEMU's DHCP would hand out. udev
  // renames the link (eth0 to its stable name) while the boot goes on: wait for it to settle.
  void UserNetworkUp(testing::DebugShell& shell) {
    auto up = shell.Run(
        120s,
        "udevadm settle -t 60; dev=$(ip -o link | awk -F': ' '/52:54:00:12:34:56/ {print $2}'); "
        "ip addr replace 10.0.2.15/24 dev $dev && ip link set $dev up && echo up");
    ASSERT_TRUE(up) << up.error().message();
    ASSERT_EQ(*up, "up");
  }

  // The guest of the cases that leave it as others would find it fresh (records in folders of
  // their own, units and images of their own names, a volume on a mount point no other case of
  // theirs uses): the first of them boots it, in a network namespace for the registry's cases,
  // each case after borrows it, and the suite's end stops it. A case that fails stops it too, so
  // that the next one boots anew.
  void BootShared() {
    shared_case_ = true;
    if (shared_ != nullptr) {
      if (platform::Running(Context::Background(), *shared_->units, SpecOf(*shared_))) {
        End(*vm_, false);
        vm_ = std::move(shared_);
        fmt::print("guest image: the suite's guest, booted by an earlier case\n");
        return;
      }
      End(*shared_, true);
      shared_.reset();
    }
    ASSERT_NO_FATAL_FAILURE(UseNetworkNamespace());
    Boot();
  }

  void TearDown() override {
    if (shared_case_ && !HasFailure()) {
      shared_ = std::move(vm_);
      return;
    }
    End(*vm_, HasFailure());
  }

  static void TearDownTestSuite() {
    if (shared_ == nullptr) return;
    End(*shared_, false);
    shared_.reset();
  }

  // Stops the guest's QEMU and removes its units' folder and namespace; with `failed`, prints
  // its console and QEMU's log first.
  static void End(BootedGuest& g, bool failed) {
    g.registry.reset();
    if (g.units != nullptr) {
      g.units->UnitKill(std::string(platform::kGuestUnit));
      (void)g.units->UnitStop(std::string(platform::kGuestUnit));
      if (failed) {
        std::cerr << "console:\n"
                  << readAll(g.dir.Path("log/serial.log")) << "\nqemu:\n"
                  << readAll(g.dir.Path("log/qemu.log")) << "\n";
      }
      (void)platform::RemoveUnit(*g.units, platform::kGuestUnit);
      ::rmdir(g.units->root().c_str());
      g.units.reset();
    }
    if (!g.netns.empty()) (void)base::Run(Context::Background(), {"ip", "netns", "del", g.netns});
    g.netns.clear();
  }

  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  platform::QEMUSpec Spec() const { return SpecOf(*vm_); }

  static platform::QEMUSpec SpecOf(const BootedGuest& g) {
    platform::QEMUSpec s = testing::TcgGuestSpec(g.dir.path(), g.qemu, image_, 1024);
    if (g.admin_port) s.admin_port_sock = g.dir.Path("run/admin.sock");
    if (!g.netns.empty()) testing::OnTestTap(s);
    return s;
  }

  // Launches the image and waits for the agent's first answered hello.
  void Boot() {
    auto started = std::chrono::steady_clock::now();
    base::Result<guestagent::Hello> hello = LaunchAndGreet(started);
    // Now and then the guest's kernel oopses under TCG while it patches its own code on two
    // vCPUs at once (an emulator fault, seen about once in forty boots, not one of ours): the
    // guest then goes down before its agent answers. Boot it once more; a second crash fails.
    if (!hello && KernelCrashed()) {
      fmt::print("guest image: the guest's kernel crashed while booting under TCG; again\n");
      vm_->units->UnitKill(std::string(platform::kGuestUnit));
      (void)platform::RemoveUnit(*vm_->units, platform::kGuestUnit);
      std::filesystem::remove(Spec().serial_log);
      started = std::chrono::steady_clock::now();
      hello = LaunchAndGreet(started);
    }
    ASSERT_TRUE(hello) << hello.error().message();
    vm_->hello = *hello;
    fmt::print("guest image: Launch to the first answered hello in {} ms (TCG)\n",
               Millis(std::chrono::steady_clock::now() - started));
  }

  base::Result<guestagent::Hello> LaunchAndGreet(std::chrono::steady_clock::time_point started) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 2min);
    auto guest = platform::Launch(ctx, *vm_->units, Spec());
    cancel();
    if (!guest) return base::Fail(guest.error());
    auto client = guestagent::Client::Dial(Within(kAnswer), Spec().control_sock);
    if (!client) return base::Fail(client.error());
    vm_->client = std::move(*client);
    // Calls made before the agent opens its port are delivered late and answer nothing.
    base::Result<guestagent::Hello> hello = base::Fail(base::Error("no attempt"));
    const auto deadline = started + kFirstAnswer;
    while (std::chrono::steady_clock::now() < deadline) {
      hello = vm_->client->Handshake(Within(kAttempt));
      if (hello || hello.error().Is(guestfirmware::kErrChannelDown)) break;
      if (!platform::Running(Context::Background(), *vm_->units, Spec())) {
        return base::Fail(base::Errorf("QEMU ended during the boot: {}",
                                       platform::LastLines(Context::Background(), Spec())));
      }
    }
    return hello;
  }

  bool KernelCrashed() {
    const std::string console = readAll(Spec().serial_log);
    return console.find("Oops:") != std::string::npos ||
           console.find("Kernel panic") != std::string::npos;
  }

  // A context that ends `within` from now; the cancel function lives as long as the fixture.
  Context Within(base::Duration within) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), within);
    cancels_.push_back(cancel);
    return ctx;
  }

  // The guest's shell command that puts a 1 GiB btrfs volume with simple quotas and the ring's
  // folder on /var/lib/pelmor, lets podman pull from `registry` and gives the pods their subnet;
  // it answers "ok".
  static std::string AppVolumeAndRegistry(const testing::OciRegistry& registry) {
    return fmt::format(
        "truncate -s 1G /run/pelmor-volume.img && mkfs.btrfs -q -f /run/pelmor-volume.img "
        ">/dev/null 2>&1 && mkdir -p /var/lib/pelmor && mount -o loop /run/pelmor-volume.img "
        "/var/lib/pelmor && btrfs quota enable --simple /var/lib/pelmor && mkdir -p "
        "/var/lib/pelmor/data/.snapshots /etc/containers/registries.conf.d /run/pelmor && printf "
        "'[[registry]]\\nlocation = \"{}:{}\"\\ninsecure = true\\n' > "
        "/etc/containers/registries.conf.d/pelmor-test.conf && echo 10.213.77 > "
        "/run/pelmor/pod.subnet && echo ok",
        testing::kGuestRegistryHost, registry.port());
  }

  // os.state once systemd has finished starting the system (the agent answers before that).
  base::Result<guestagent::SystemState> Settled() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (true) {
      auto state = vm_->client->SystemState(Within(kAnswer));
      if (!state || state->state != "starting" || std::chrono::steady_clock::now() >= deadline) {
        return state;
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  bool QemuEnds(base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!platform::Running(Context::Background(), *vm_->units, Spec())) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  static inline std::string skip_, setup_error_, image_;
  static inline int boots_ = 0;
  static inline std::unique_ptr<BootedGuest> shared_;  // between two cases that share it
  std::unique_ptr<BootedGuest> vm_ = std::make_unique<BootedGuest>();
  bool shared_case_ = false;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(GuestImageTest, ServesTheControlChannelUnderSystemdAndPowersOff) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(vm_->hello.boot_id.size(), 36u);
  EXPECT_TRUE(vm_->client->SupportsStorageFree());

  // systemd is PID 1 and every unit of the image came up: nothing failed at boot.
  auto state = Settled();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->state, "running") << "failed units: " << base::Join(state->failed, ", ");
  testing::DebugShell shell(Spec().qmp_sock);
  if (!state->failed.empty()) {
    auto journal = shell.Run(
        kAnswer, "journalctl -b --no-pager -n 60 -u " + base::Join(state->failed, " -u "));
    ADD_FAILURE() << (journal ? *journal : journal.error().message());
  }

  // The agent's units run with the tool profile alone on their PATH: every command the apps'
  // preparation and the ring's comparisons run is there (files handed to an app's user, Home
  // Assistant's packages read), so a node that restarts prepares each app as the daemon did at
  // its install.
  auto missing = shell.Run(
      kAnswer,
      "for t in chown chmod find mkdir mv rm btrfs podman systemctl; do "
      "PATH=/etc/pelmor/tools/bin command -v $t >/dev/null || printf '%s ' $t; done; echo end");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(base::TrimSpace(*missing), "end");

  // Measured before any verb starts podman: the system alone.
  auto meminfo = shell.Run(kAnswer, "awk '/MemTotal|MemAvailable/ {print $2}' /proc/meminfo");
  ASSERT_TRUE(meminfo) << meminfo.error().message();
  std::vector<std::string> kib = base::Fields(*meminfo);
  ASSERT_EQ(kib.size(), 2u) << *meminfo;
  // The guest agent under test is a sanitizer build whose shadow memory and quarantine vary
  // with the machine's load; the system's figure leaves it out and reports it beside.
  auto agent_rss =
      shell.Run(kAnswer,
                "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = pelmor-guest-ag ] && "
                "awk '/^VmRSS/ {print $2}' $p/status; done | awk '{s += $1} END {print s + 0}'");
  ASSERT_TRUE(agent_rss) << agent_rss.error().message();
  const int64_t agent_mib = std::stoll(std::string(base::TrimSpace(*agent_rss))) >> 10;
  int64_t used_mib = ((std::stoll(kib[0]) - std::stoll(kib[1])) >> 10) - agent_mib;
  fmt::print(
      "guest image: {} MiB of memory in use after boot, no apps (the agent beside: {} MiB)\n",
      used_mib, agent_mib);
  EXPECT_LE(used_mib, 300);

  // The container store lies on the state disk, found by its id and formatted on first use.
  auto free = vm_->client->StorageFree(Within(kAnswer));
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_EQ(free->path, "/var/lib/containers/storage");
  EXPECT_GT(free->total, kStateDiskBytes / 2);
  EXPECT_LE(free->total, kStateDiskBytes);
  // The host grows the disk's file and the running machine's device; the guest its file system.
  ASSERT_TRUE(platform::ExtendThick(Spec().state_disk, 2 * kStateDiskBytes));
  auto guest = platform::Adopt(*vm_->units, Spec());
  ASSERT_TRUE(guest.ResizeStateDisk(Within(kAnswer), 2 * kStateDiskBytes));
  auto grown = vm_->client->StorageGrow(Within(kAnswer), 2 * kStateDiskBytes);
  ASSERT_TRUE(grown) << grown.error().message();
  auto after = vm_->client->StorageFree(Within(kAnswer));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_GT(after->total, kStateDiskBytes);

  ASSERT_TRUE(vm_->client->SetHostname(Within(kAnswer), "pelmor-image-test"));
  auto name = shell.Run(120s, "hostname");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "pelmor-image-test");
  // The time-zone database is where the agent looks, and /etc takes the link.
  ASSERT_TRUE(vm_->client->SetTimezone(Within(kAnswer), "Europe/Berlin"));
  auto zone = shell.Run(kAnswer, "readlink /etc/localtime; date +%Z");
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_THAT(*zone, ::testing::MatchesRegex("/etc/zoneinfo/Europe/Berlin\\s+CES?T"));
  auto pid1 = shell.Run(kAnswer, "cat /proc/1/comm");
  ASSERT_TRUE(pid1) << pid1.error().message();
  EXPECT_EQ(*pid1, "systemd");
  // The agent runs through the launcher of pushed programs, which found only the image's copy
  // (the bin folder's name for it is a link); the agent's start cleared the launcher's record.
  auto ran = shell.Run(kAnswer,
                       "readlink /proc/$(systemctl show -p MainPID --value "
                       "pelmor-guest-agent.service)/exe; ls /run/pelmor-bin");
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, "/usr/lib/pelmor/pelmor-guest-agent");
  // The root is the read-only image; writes land in RAM.
  auto root =
      shell.Run(kAnswer, "findmnt -no FSTYPE /; findmnt -no OPTIONS /run/pelmor-root/image");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_THAT(*root, ::testing::StartsWith("overlay"));
  EXPECT_THAT(*root, ::testing::HasSubstr("ro,"));
  // Node storage needs btrfs simple quotas: forky's kernel 7 and btrfs-progs 7 have them.
  auto versions = shell.Run(kAnswer, "uname -r; btrfs --version | head -n 1");
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_THAT(*versions, ::testing::MatchesRegex("7\\.[0-9]+\\.[^\n]*\n[^\n]*v7\\.[^\n]*"));
  auto squota = shell.Run(
      120s,
      "truncate -s 256M /tmp/b.img && mkfs.btrfs -q -O free-space-tree,block-group-tree,squota "
      "/tmp/b.img && mkdir -p /tmp/b && mount -o loop /tmp/b.img /tmp/b && "
      "btrfs quota enable --simple /tmp/b && btrfs subvolume create /tmp/b/app >/dev/null && "
      "btrfs qgroup show /tmp/b >/dev/null && echo squota; umount /tmp/b 2>/dev/null; "
      "rm -f /tmp/b.img");
  ASSERT_TRUE(squota) << squota.error().message();
  EXPECT_EQ(*squota, "squota");

  auto off = vm_->client->PowerOff(Within(kAnswer));
  EXPECT_TRUE(off) << off.error().message();
  EXPECT_TRUE(QemuEnds(120s)) << "QEMU still runs two minutes after os.poweroff";
}

TEST_F(GuestImageTest, PowerButtonEndsQemu) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  // Pressed as soon as the agent answers, while the system may still be starting: logind begins
  // watching the button only once udev has handled it, and until then a press goes unheard, so
  // the power-off presses it again.
  testing::LogCapture log;
  // The product's minute of grace is for a PC at rest; a TCG guest on a machine busy with the
  // rest of the suite can take longer to stop its units, and the question here is only whether
  // the press was heard.
  platform::internal::powerOffTimings patient;
  patient.grace = 4min;
  patient.bound = 5min;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 6min);
  const auto pressed = std::chrono::steady_clock::now();
  auto s = platform::internal::powerOffGuest(ctx, *vm_->units, Spec().qmp_sock, log.log(), patient);
  cancel();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(QemuEnds(30s));
  fmt::print("guest image: power button to QEMU's exit in {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - pressed)
                 .count());
  // logind handled the button: the guest went down by itself, nobody had to end QEMU.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("ending it"), std::string::npos) << line;
  }
}

// The host's views reach the files the dashboard and Home Assistant read, with their modes.
TEST_F(GuestImageTest, DashboardRecordsLandWithTheirModes) {
  ASSERT_NO_FATAL_FAILURE(BootShared());
  testing::DebugShell shell(Spec().qmp_sock);
  // An older handoff readable by all, in a folder open to all: both are narrowed.
  auto old = shell.Run(kAnswer,
                       "mkdir -p -m 0755 /run/pelmor/dashboard && chmod 0755 /run/pelmor/dashboard"
                       " && echo old > /run/pelmor/dashboard/handoff.json"
                       " && chmod 0644 /run/pelmor/dashboard/handoff.json && echo ok");
  ASSERT_TRUE(old) << old.error().message();
  ASSERT_EQ(*old, "ok");

  const auto at = [](std::string_view text) { return base::ParseRFC3339WithOffset(text).value(); };
  auto pushed = vm_->client->DashboardHandoff(
      Within(kAnswer),
      dashboard::Handoff{"c0de", "Ann", "", "", at("2026-12-26T18:04:05.5+02:00")});
  ASSERT_TRUE(pushed) << pushed.error().message();
  pushed = vm_->client->DashboardNesk(
      Within(kAnswer),
      dashboard::Nesk{"registered", "home.nesk.pelmor.net", "", "", std::nullopt, "yes", ""});
  ASSERT_TRUE(pushed) << pushed.error().message();
  dashboard::CatalogApp files;
  files.name = "files";
  files.title = "Files";
  files.version = "3";
  files.installed = true;
  files.running = "2";
  files.update = true;
  pushed = vm_->client->DashboardCatalog(
      Within(kAnswer), dashboard::Catalog{at("2026-12-26T09:00:00Z"), std::vector{files}});
  ASSERT_TRUE(pushed) << pushed.error().message();
  notify::Record clock;
  clock.key = "clock";
  clock.kind = "open";
  clock.title = "Pelmor: the clock";
  clock.at = at("2026-12-26T10:00:00+02:00");
  pushed = vm_->client->DashboardAlerts(Within(kAnswer), {clock});
  ASSERT_TRUE(pushed) << pushed.error().message();
  pushed = vm_->client->DashboardBackup(Within(kAnswer), dashboard::Backup{});
  ASSERT_TRUE(pushed) << pushed.error().message();

  auto seen = shell.Run(
      kAnswer,
      "cd /run/pelmor && stat -c '%a %n' dashboard dashboard/* alerts alerts/* "
      "home-assistant/external-url && cat dashboard/handoff.json; echo; "
      "cat home-assistant/external-url; echo; cat alerts/apps.json; echo; cat alerts/alerts.json");
  ASSERT_TRUE(seen) << seen.error().message();
  std::erase(*seen, '\r');  // the console ends its lines with CR LF
  EXPECT_EQ(*seen,
            "700 dashboard\n"
            "644 dashboard/backup.json\n"
            "644 dashboard/catalog.json\n"
            "600 dashboard/handoff.json\n"
            "644 dashboard/nesk.json\n"
            "755 alerts\n"
            "644 alerts/alerts.json\n"
            "644 alerts/apps.json\n"
            "644 home-assistant/external-url\n"
            R"({"code":"c0de","name":"Ann","issued":"2026-12-26T18:04:05.5+02:00"})"
            "\nhttps://home-assistant.home.nesk.pelmor.net\n"
            R"([{"name":"files","title":"Files","running":"2","latest":"3","update":true}])"
            "\n"
            R"([{"key":"clock","kind":"open","title":"Pelmor: the clock","body":"",)"
            R"("at":"2026-12-26T10:00:00+02:00"}])");

  // The dashboard on these records, as a unit of type notify: systemd-run returns once the
  // program has sent READY=1 (or fails after 10 s), and the unit then stays active. It reads the
  // handoff the guest agent wrote (issued long ago, so expired and removed).
  // The start's budget is generous: under TCG on a loaded machine the first READY=1 can take
  // well over ten seconds. A failed step prints the unit's own account instead of nothing.
  auto dash = shell.Run(
      3 * kAnswer,
      "{ systemd-run --unit=pelmor-dashboard-probe --property=Type=notify "
      "--property=TimeoutStartSec=90 /usr/lib/pelmor/pelmor-dashboard -listen 127.0.0.1:8087 "
      "-state /run/pelmor-dashboard-probe >/dev/null 2>&1 && systemctl is-active "
      "pelmor-dashboard-probe && bash -c 'exec 3<>/dev/tcp/127.0.0.1/8087; "
      "printf \"GET /healthz HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n\" >&3; tail -n 1 <&3' && "
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/8087; "
      "printf \"GET /?code=c0de HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n\" >&3; "
      "grep -c \"that code has expired\" <&3' && test ! -e /run/pelmor/dashboard/handoff.json && "
      "/usr/lib/pelmor/pelmor-dashboard -test-launch && journalctl -u pelmor-dashboard-probe "
      "-o cat | grep -c 'dashboard: serving 127.0.0.1:8087; routes from /run/pelmor/routes.json'; "
      "} "
      "|| { echo 'a step failed:'; systemctl status --no-pager pelmor-dashboard-probe; "
      "journalctl -u pelmor-dashboard-probe -o cat --no-pager | tail -n 20; }");
  ASSERT_TRUE(dash) << dash.error().message();
  std::erase(*dash, '\r');
  EXPECT_EQ(*dash, "active\nok: dashboard up\n1\ndashboard: test launch ok\n1");
}

TEST_F(GuestImageTest, ContainerFromTheLocalRegistryRunsInTheGuest) {
  if (std::string missing = RegistryMissing(); !missing.empty()) {
    PELMOR_SKIP_WITHOUT_PEER(missing);
  }
  ASSERT_NO_FATAL_FAILURE(BootShared());
  testing::OciRegistry* registry = nullptr;
  ASSERT_NO_FATAL_FAILURE(SharedRegistry(registry, "pelmor-test/hello",
                                         {"/bin/busybox", "echo", "hello from the registry"}));
  testing::DebugShell shell(Spec().qmp_sock);
  ASSERT_NO_FATAL_FAILURE(UserNetworkUp(shell));
  const std::string guest_ref = fmt::format("10.0.2.2:{}/pelmor-test/hello:1", registry->port());
  auto ran = shell.Run(240s, fmt::format("podman pull -q --tls-verify=false {0} >/dev/null "
                                         "2>/tmp/pull.err || cat /tmp/pull.err; "
                                         "podman run --rm --network none {0} 2>&1",
                                         guest_ref));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, "hello from the registry") << registry->Log();
}

// The app and image verbs against the image's own systemd and podman, through the typed client.
TEST_F(GuestImageTest, AppAndImageVerbsDriveSystemdAndPodman) {
  if (std::string missing = RegistryMissing(); !missing.empty()) {
    PELMOR_SKIP_WITHOUT_PEER(missing);
  }
  ASSERT_NO_FATAL_FAILURE(BootShared());
  testing::OciRegistry* registry = nullptr;
  ASSERT_NO_FATAL_FAILURE(
      SharedRegistry(registry, "pelmor-test/app", {"/bin/busybox", "sleep", "3600"}));
  testing::DebugShell shell(Spec().qmp_sock);
  ASSERT_NO_FATAL_FAILURE(UserNetworkUp(shell));
  const std::string registry_host = fmt::format("10.0.2.2:{}", registry->port());
  const std::string ref = registry_host + "/pelmor-test/app:1";
  auto shell_says = [&](const std::string& command) {
    auto said = shell.Run(kAnswer, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    return said ? *said : std::string();
  };
  // The test's registry speaks plain HTTP.
  EXPECT_EQ(shell_says(fmt::format(
                "mkdir -p /etc/containers/registries.conf.d && printf '[[registry]]\\nlocation = "
                "\"{}\"\\ninsecure = true\\n' > "
                "/etc/containers/registries.conf.d/pelmor-test.conf && echo ok",
                registry_host)),
            "ok");
  const std::string exists =
      fmt::format("podman image exists {} && echo present || echo gone", ref);

  // image.ensure pulls a missing image, and with the registry gone pulls nothing once present.
  auto pulled = vm_->client->EnsureImage(Within(240s), ref);
  ASSERT_TRUE(pulled) << pulled.error().message() << "\n" << registry->Log();
  EXPECT_EQ(shell_says(exists), "present");
  vm_->registry.reset();  // a later case of the shared guest starts another
  registry = nullptr;
  auto again = vm_->client->EnsureImage(Within(kAnswer), ref);
  EXPECT_TRUE(again) << again.error().message();

  // image.remove keeps an image that a staged install needs: listed by ID, or still rendered by a
  // staged manifest.
  EXPECT_EQ(
      shell_says(fmt::format("mkdir -p /run/pelmor && (echo sha256:0; podman image inspect "
                             "--format '{{{{.Id}}}}' {}) > /run/pelmor/staged-images && echo ok",
                             ref)),
      "ok");
  auto kept = vm_->client->RemoveImage(Within(kAnswer), ref);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(shell_says(exists), "present");
  EXPECT_EQ(shell_says(fmt::format(
                "rm /run/pelmor/staged-images && mkdir -p /var/lib/pelmor/.apps && echo "
                "'{{\"name\":\"notes\",\"version\":\"2\",\"containers\":[{{\"name\":\"web\","
                "\"image\":\"{}\"}}]}}' > /var/lib/pelmor/.apps/notes.json.next && echo ok",
                ref)),
            "ok");
  kept = vm_->client->RemoveImage(Within(kAnswer), ref);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(shell_says(exists), "present");
  EXPECT_EQ(shell_says("rm /var/lib/pelmor/.apps/notes.json.next && echo ok"), "ok");
  kept = vm_->client->RemoveImage(Within(kAnswer), ref);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(shell_says(exists), "gone");
  // Absent now: no rmi, which would fail.
  kept = vm_->client->RemoveImage(Within(kAnswer), ref);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(*kept);

  // app.start, app.stop and app.active on small units of systemd's own.
  EXPECT_EQ(shell_says("printf '[Service]\\nExecStart=/bin/sleep 3600\\n' > "
                       "/run/systemd/system/pelmor-test-app.service && printf "
                       "'[Service]\\nType=oneshot\\nExecStart=/bin/false\\n' > "
                       "/run/systemd/system/pelmor-test-broken.service && systemctl daemon-reload "
                       "&& echo ok"),
            "ok");
  ASSERT_TRUE(vm_->client->AppStart(Within(kAnswer), "pelmor-test-app.service"));
  auto active = vm_->client->AppActive(Within(kAnswer), "pelmor-test-app.service");
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_TRUE(*active);
  ASSERT_TRUE(vm_->client->AppStop(Within(kAnswer), "pelmor-test-app.service"));
  active = vm_->client->AppActive(Within(kAnswer), "pelmor-test-app.service");
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_FALSE(*active);
  auto broken = vm_->client->AppStart(Within(kAnswer), "pelmor-test-broken.service");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(),
              ::testing::StartsWith("systemctl start pelmor-test-broken.service: exit status 1"));
  active = vm_->client->AppActive(Within(kAnswer), "pelmor-test-broken.service");
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_FALSE(*active);
  EXPECT_EQ(shell_says("systemctl is-failed pelmor-test-broken.service"), "failed");
  auto refused = vm_->client->AppStart(Within(kAnswer), "--all");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(app: unsafe unit filename "--all")");

  // app.installed: a missing manifest is not installed, a folder in its place is an error.
  auto installed = vm_->client->AppInstalled(Within(kAnswer), "absent");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, "");
  EXPECT_EQ(shell_says("mkdir -p /var/lib/pelmor/.apps/folder.json && echo ok"), "ok");
  installed = vm_->client->AppInstalled(Within(kAnswer), "folder");
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message(), ::testing::HasSubstr("is a directory"));

  // app.pulling: the record is written whole, readable by the dashboard, and removed when done.
  ASSERT_TRUE(vm_->client->AppPulling(Within(kAnswer), "notes", 100, 250));
  EXPECT_THAT(shell_says("echo $(stat -c '%a %U' /run/pelmor/dashboard "
                         "/run/pelmor/dashboard/pull-notes.json) $(cat "
                         "/run/pelmor/dashboard/pull-notes.json)"),
              ::testing::MatchesRegex("700 root 644 root \\{\"app\":\"notes\",\"size\":100,"
                                      "\"installedSize\":250,\"started\":\"[-0-9T:.]+Z\"\\}"));
  ASSERT_TRUE(vm_->client->AppPulled(Within(kAnswer), "notes"));
  EXPECT_EQ(shell_says("test -e /run/pelmor/dashboard/pull-notes.json && echo there || echo gone"),
            "gone");
}

// Resource readings in the real guest: five small units measured, a kernel warning reported by
// one reading only, a torn journal cursor healed; the reading's time beside a bash script that
// runs the same commands the way the readings were first written (a cat per file, three
// systemctl show per unit), printed for the benchmark notes.
// The app volume's verbs on a simple-quota btrfs volume of the test's own (until node storage
// mounts the real one): areas in their quota groups, staging, the cache's emptying, and the
// clean-stop command as an app's unit runs it.
TEST_F(GuestImageTest, AppVolumeVerbsOnASimpleQuotaVolume) {
  ASSERT_NO_FATAL_FAILURE(BootShared());
  testing::DebugShell shell(Spec().qmp_sock);
  auto shell_says = [&](const std::string& command) {
    auto said = shell.Run(kAnswer, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    return said ? *said : std::string();
  };
  ASSERT_EQ(shell_says("truncate -s 512M /run/pelmor-volume.img && "
                       "mkfs.btrfs -q -f /run/pelmor-volume.img >/dev/null 2>&1 && "
                       "mkdir -p /var/lib/pelmor && "
                       "mount -o loop /run/pelmor-volume.img /var/lib/pelmor && "
                       "btrfs quota enable --simple /var/lib/pelmor && "
                       "cat /sys/fs/btrfs/$(findmnt -no UUID /var/lib/pelmor)/qgroups/mode"),
            "squota");

  const std::string manifest = R"({"name":"photos","version":"1"})";
  ASSERT_TRUE(vm_->client->AppProvision(Within(kAnswer), "photos", "/var/lib/pelmor/data/photos",
                                        {"data/config", "cache/thumbs", "files/albums"}, manifest));
  auto tree =
      guestagent::internal::parseQgroups(shell_says("btrfs qgroup show -pr --raw /var/lib/pelmor"));
  for (const auto& [area, tier] : {std::pair{"data", 1}, {"cache", 1}, {"files", 2}}) {
    SCOPED_TRACE(area);
    const std::string path = fmt::format("/var/lib/pelmor/{}/photos", area);
    const std::string id = shell_says("btrfs inspect-internal rootid " + path);
    const std::string group = guestagent::internal::appQgroup(tier, "photos");
    EXPECT_THAT(tree.groups["0/" + id].parents, ::testing::Contains(group));
    EXPECT_TRUE(tree.holds(guestagent::internal::parentQgroup(tier), group));
  }
  // One line each: the console answers in columns and with carriage returns.
  EXPECT_EQ(shell_says("echo $(cat /var/lib/pelmor/.apps/photos.json) $(ls -d "
                       "/var/lib/pelmor/data/photos/config /var/lib/pelmor/cache/photos/thumbs)"),
            manifest + " /var/lib/pelmor/cache/photos/thumbs /var/lib/pelmor/data/photos/config");

  // An install staged, listed, committed.
  ASSERT_TRUE(vm_->client->AppStage(Within(kAnswer), "notes", "/var/lib/pelmor/data/notes", {},
                                    R"({"name":"notes"})", "/var/lib/pelmor/ring/notes/m1"));
  auto pending = vm_->client->AppPending(Within(kAnswer));
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].name, "notes");
  EXPECT_EQ((*pending)[0].rollback, "/var/lib/pelmor/ring/notes/m1");
  EXPECT_EQ((*pending)[0].accepted, "");
  ASSERT_TRUE(vm_->client->AppCommit(Within(kAnswer), "notes"));
  auto none = vm_->client->AppPending(Within(kAnswer));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(vm_->client->AppList(Within(kAnswer)).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"notes", "photos"}));
  EXPECT_TRUE(vm_->client->AppDiscard(Within(kAnswer), "notes"));

  // The cache comes back as its empty skeleton.
  EXPECT_EQ(shell_says("cd /var/lib/pelmor/cache/photos && mkdir -p thumbs/2026 .tmp && "
                       "echo x > thumbs/2026/a.jpg && echo db > index.db && echo ok"),
            "ok");
  ASSERT_TRUE(vm_->client->EmptyCache(Within(kAnswer), "photos"));
  EXPECT_EQ(shell_says("echo $(ls -A /var/lib/pelmor/cache/photos) "
                       "$(find /var/lib/pelmor/cache/photos -mindepth 2 | wc -l)"),
            "index.db thumbs 0");

  // The unit's stop command: a failed stop removes the marker, a clean one leaves it.
  EXPECT_EQ(shell_says("cd /; SERVICE_RESULT=exit-code /usr/lib/pelmor/pelmor-guest-agent "
                       "--app-stopped=photos 2>/dev/null; echo $? $(ls /var/lib/pelmor/.apps)"),
            "0 notes.clean notes.json photos.json");
  EXPECT_EQ(shell_says("SERVICE_RESULT=success /usr/lib/pelmor/pelmor-guest-agent "
                       "--app-stopped=photos 2>/dev/null; echo $? "
                       "$(cat /var/lib/pelmor/.apps/photos.clean)"),
            "0 success");
}

TEST_F(GuestImageTest, ResourceReadingsReportAKernelWarningOnceAndHealATornCursor) {
  ASSERT_NO_FATAL_FAILURE(BootShared());
  auto state = Settled();
  ASSERT_TRUE(state) << state.error().message();
  testing::DebugShell shell(Spec().qmp_sock);
  std::map<std::string, std::string> apps;
  std::string units;
  for (int i = 1; i <= 5; ++i) {
    std::string unit = fmt::format("pelmor-reading-{}.service", i);
    apps[fmt::format("app{}", i)] = unit;
    units += " " + unit;
  }
  auto started = shell.Run(
      kAnswer, "for u in" + units + "; do systemd-run -q --unit=$u sleep infinity; done; echo ok");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, "ok");

  auto reading = [&](bool soak = false) {
    telemetry::NodeResources out;
    auto read = vm_->client->Resources(Within(kAnswer), apps, "", soak, out);
    EXPECT_TRUE(read) << read.error().message();
    return out;
  };
  auto mentions = [](const telemetry::NodeResources& r, const std::string& text) {
    int n = 0;
    for (const std::string& line : r.kernel_errors) n += line.find(text) != std::string::npos;
    return n;
  };
  // A warning as the kernel logs it, once the journal holds it: within a minute and a half, which
  // a TCG guest's journal on a loaded machine needs at worst.
  auto warn = [&](const std::string& text) {
    auto logged = shell.Run(
        2 * kAnswer, fmt::format("echo '<4>{0}' >/dev/kmsg; end=$(($(date +%s) + 90)); "
                                 "while [ $(date +%s) -lt $end ]; do journalctl -k --no-pager -q | "
                                 "grep -q '{0}' && break; sleep 0.1; done; "
                                 "journalctl -k --no-pager -q | grep -c '{0}'",
                                 text));
    ASSERT_TRUE(logged) << logged.error().message();
    ASSERT_EQ(*logged, "1");
  };

  telemetry::NodeResources first = reading();
  ASSERT_EQ(first.payloads.size(), 5u);
  for (const telemetry::AppResources& app : first.payloads) {
    EXPECT_GE(app.fds, 3) << app.name;  // sleep's standard descriptors at least
    EXPECT_EQ(app.restarts, 0u) << app.name;
  }
  EXPECT_GT(first.mem_total_kb, 0);
  EXPECT_GT(first.mem_available_kb, 0);

  ASSERT_NO_FATAL_FAILURE(warn("pelmor-reading: first warning"));
  EXPECT_EQ(mentions(reading(), "pelmor-reading: first warning"), 1);
  EXPECT_EQ(mentions(reading(), "pelmor-reading: first warning"), 0);

  // A cursor cut short, as a crash in the middle of its write would leave it.
  auto torn = shell.Run(kAnswer,
                        "c=$(head -c 20 /run/pelmor/.kmsg-cursor); echo \"$c\" "
                        ">/run/pelmor/.kmsg-cursor; journalctl -k -q --no-pager --after-cursor "
                        "\"$c\" >/dev/null 2>&1; echo $?");
  ASSERT_TRUE(torn) << torn.error().message();
  ASSERT_NE(*torn, "0") << "the journal took the torn cursor";
  ASSERT_NO_FATAL_FAILURE(warn("pelmor-reading: second warning"));
  EXPECT_EQ(mentions(reading(), "pelmor-reading: second warning"), 1);
  EXPECT_EQ(mentions(reading(), "pelmor-reading: second warning"), 0);
  ASSERT_NO_FATAL_FAILURE(warn("pelmor-reading: third warning"));
  EXPECT_EQ(mentions(reading(), "pelmor-reading: third warning"), 1);

  // The figures: medians of seven light readings and of seven script runs in the same boot.
  auto median = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<int64_t> agent_ms, script_ms;
  for (int i = 0; i < 7; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    reading();
    agent_ms.push_back(Millis(std::chrono::steady_clock::now() - t0));
  }
  // No single quote in it: it runs as bash -c '...'.
  const std::string script =
      "bash -c 's=$(date +%s%N); for u in" + units +
      "; do cg=$(systemctl show -p ControlGroup --value $u); "
      "cat /sys/fs/cgroup$cg/memory.stat >/dev/null; pid=$(systemctl show -p MainPID --value $u); "
      "ls /proc/$pid/fd >/dev/null; systemctl show -p NRestarts --value $u >/dev/null; done; "
      "for f in /proc/loadavg /proc/meminfo /sys/block/zram0/mm_stat /proc/vmstat "
      "/proc/pressure/memory; do cat $f >/dev/null 2>&1; done; "
      "c=$(cat /run/pelmor/.kmsg-cursor); journalctl -k -p warning --no-pager --show-cursor "
      "--after-cursor \"$c\" >/dev/null; dmsetup table >/dev/null 2>&1; "
      "echo $(( ($(date +%s%N) - s) / 1000000 ))'";
  for (int i = 0; i < 7; ++i) {
    auto ran = shell.Run(kAnswer, script);
    ASSERT_TRUE(ran) << ran.error().message();
    script_ms.push_back(std::stoll(*ran));
  }
  auto t0 = std::chrono::steady_clock::now();
  telemetry::NodeResources soak = reading(/*soak=*/true);
  const int64_t soak_ms = Millis(std::chrono::steady_clock::now() - t0);
  EXPECT_GT(soak.log_size_kb + soak.podman_store_kb, 0);
  fmt::print(
      "guest image: a light sys.resources reading of five units in {} ms (median of 7, through "
      "the control channel), the same commands from bash in {} ms in the guest: {:.2f}x; a soak "
      "reading in {} ms\n",
      median(agent_ms), median(script_ms),
      static_cast<double>(median(agent_ms)) / static_cast<double>(median(script_ms)), soak_ms);
}

// Parallel test processes on a cold cache: one builds, the others wait and get the same image.
TEST(GuestImageCache, TwoBuildsAtOnceGiveOnePath) {
  if (geteuid() != 0 || !base::LookPath("mmdebstrap")) {
    PELMOR_SKIP_WITHOUT_PEER("the system image needs root and mmdebstrap");
  }
  // An agent no cache has seen: the disk is new, the Debian root is shared with the other tests.
  testing::TempDir dir;
  std::string agent = dir.Path("pelmor-guest-agent");
  std::filesystem::copy_file(PELMOR_GUEST_AGENT_BINARY, agent);
  std::ofstream(agent, std::ios::app) << std::random_device()() << std::random_device()();
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

  std::vector<base::Result<testing::GuestImage>> builds(2, base::Fail(base::Error("not run")));
  {
    std::vector<std::thread> builders;
    for (auto& built : builds) {
      builders.emplace_back([&built, &agent] { built = testing::BuildGuestImage(agent); });
    }
    for (auto& t : builders) t.join();
  }
  ASSERT_TRUE(builds[0]) << builds[0].error().message();
  ASSERT_TRUE(builds[1]) << builds[1].error().message();
  EXPECT_EQ(builds[0]->path, builds[1]->path);
  const std::string kBuiltLine = "build-guest-image: disk built in ";
  EXPECT_NE(builds[0]->log.find(kBuiltLine) == std::string::npos,
            builds[1]->log.find(kBuiltLine) == std::string::npos)
      << "one process builds the disk, the other waits for it:\n"
      << builds[0]->log << "\n---\n"
      << builds[1]->log;
  const std::string& path = builds[0]->path;
  EXPECT_THAT(path, ::testing::EndsWith("/pelmor-guest.qcow2"));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  auto info = base::RunChecked(Context::Background(), {"qemu-img", "info", path});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_THAT(*info, ::testing::HasSubstr("file format: qcow2"));
  // The disk is keyed by this agent alone: nothing else will ask for it.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// A lone node under systemd: three disks, one tier per encryption mode, built through the real
// control channel, put in service by the one-shot commands, and after a power cycle opened again
// from the clear tokens in their headers (a second format would fail the blank check).
TEST_F(GuestImageTest, ALoneNodeIsBuiltReopenedAfterAPowerCycleAndReported) {
  // Three whole disks with serials, so the guest names them by id whatever their order.
  std::string drives;
  for (const char* tier : {"t1", "t2", "t3"}) {
    const std::string file = vm_->dir.Path(fmt::format("disks/{}.raw", tier));
    { std::ofstream create(file); }
    std::filesystem::resize_file(file, int64_t{512} << 20);
    drives += fmt::format(
        " -drive file={},if=none,format=raw,id=pelmor-{} -device "
        "virtio-blk-pci,drive=pelmor-{},serial=pelmor-{}",
        file, tier, tier, tier);
  }
  vm_->qemu = vm_->dir.Path("qemu");
  vm_->dir.WriteFile("qemu", fmt::format("#!/bin/sh\nexec qemu-system-x86_64 \"$@\"{}\n", drives));
  std::filesystem::permissions(vm_->qemu, std::filesystem::perms::owner_all);

  nodestorage::Spec spec;
  spec.tiers = std::vector<nodestorage::Tier>{
      {"data", "/dev/disk/by-id/virtio-pelmor-t1", "pelmorvol", "data", "meta", "auto"},
      {"fast", "/dev/disk/by-id/virtio-pelmor-t2", "pelmorfast", "data", "meta", "adiantum"},
      {"bulk", "/dev/disk/by-id/virtio-pelmor-t3", "pelmorbulk", "data", "meta", "off"}};
  spec.resource.name = "r0";
  spec.resource.device = "/dev/mapper/pelmorvol-data";
  spec.resource.max_peers = 1;
  spec.resource.fresh_init = true;

  // The command runs in a one-shot service of the test's own, outside the serving chain, whose
  // other members have no programs in this image.
  const auto standInUnit = [&](testing::DebugShell& shell) {
    auto unit =
        shell.Run(kAnswer,
                  "printf '[Service]\\nType=oneshot\\nExecStart=/usr/lib/pelmor/pelmor-guest-agent "
                  "--node-storage\\n' > /run/systemd/system/pelmor-node-storage.service && "
                  "systemctl daemon-reload && echo ok");
    ASSERT_TRUE(unit) << unit.error().message();
    ASSERT_EQ(*unit, "ok");
  };
  const auto shellLines = [](const base::Result<std::string>& out) {
    return testing::ConsoleText(out, "");
  };
  const auto storageNode = [&](std::string_view what) {
    const auto started = std::chrono::steady_clock::now();
    base::Status built = vm_->client->NodeStorage(Within(300s), spec);
    const auto took = std::chrono::steady_clock::now() - started;
    fmt::print("guest image: storage.node ({}) answered in {} ms (TCG)\n", what, Millis(took));
    EXPECT_TRUE(built) << built.error().message();
    return took;
  };

  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_TRUE(Settled());
  std::string key;
  {
    testing::DebugShell shell(Spec().qmp_sock);
    ASSERT_NO_FATAL_FAILURE(standInUnit(shell));
    storageNode("first build");
    EXPECT_EQ(shellLines(shell.Run(
                  kAnswer,
                  "for t in t1 t2 t3; do cryptsetup isLuks /dev/disk/by-id/virtio-pelmor-$t; "
                  "echo $?; done; cat /run/pelmor/topology.env; ls -A /run/pelmor | grep -c luks; "
                  "lvs --noheadings -o vg_name,lv_name | sort | tr -s ' ' | tr '\\n' ';'")),
              "0\n0\n1\nPELMOR_TOPOLOGY=alone\nPELMOR_RESOURCE=r0\n0\n"
              " pelmorbulk data; pelmorbulk meta; pelmorfast data; pelmorfast meta; pelmorvol "
              "data; pelmorvol meta;");
    EXPECT_EQ(shellLines(shell.Run(
                  kAnswer,
                  "cryptsetup luksDump /dev/disk/by-id/virtio-pelmor-t1 | grep -q aes-xts-plain64 "
                  "&& echo aes; "
                  "cryptsetup luksDump /dev/disk/by-id/virtio-pelmor-t2 | "
                  "grep -q xchacha12,aes-adiantum-plain64 && echo adiantum; blkid -o value -s TYPE "
                  "/dev/mapper/pelmorvol-data")),
              "aes\nadiantum\nbtrfs");

    // The lone node's view, without DRBD: not serving while the chain is down.
    base::Result<guestagent::QuorumState> status = vm_->client->Status(Within(kAnswer), "r0");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_FALSE(status->primary);
    EXPECT_TRUE(status->quorate && status->diskful && status->uptodate);
    EXPECT_EQ(status->connected, 0);

    EXPECT_THAT(
        shellLines(shell.Run(kAnswer,
                             "/usr/lib/pelmor/pelmor-guest-agent --primary-storage 2>&1; "
                             "echo rc=$?; cat /sys/fs/btrfs/$(findmnt -no UUID "
                             "/var/lib/pelmor)/qgroups/mode")),
        ::testing::MatchesRegex(".*backup: minted the household's repository key\nrc=0\nsquota"));
    base::Result<guestagent::BackupKey> held = vm_->client->DataBackupKey(Within(kAnswer), false);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_THAT(held->key, ::testing::MatchesRegex("([a-z2-7]{4}-){7}[a-z2-7]{4}"));
    EXPECT_FALSE(held->saved);
    key = held->key;
    EXPECT_EQ(
        shellLines(shell.Run(kAnswer,
                             "/usr/lib/pelmor/pelmor-guest-agent --primary-storage-stop 2>&1; "
                             "echo rc=$?; mountpoint -q /var/lib/pelmor; echo $?")),
        "rc=0\n32");
  }

  // A power cycle: the mappings are closed and /run is empty again.
  auto off = vm_->client->PowerOff(Within(kAnswer));
  ASSERT_TRUE(off) << off.error().message();
  ASSERT_TRUE(QemuEnds(120s));
  ASSERT_TRUE(platform::RemoveUnit(*vm_->units, platform::kGuestUnit));
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_TRUE(Settled());
  testing::DebugShell shell(Spec().qmp_sock);
  ASSERT_NO_FATAL_FAILURE(standInUnit(shell));
  EXPECT_EQ(shellLines(shell.Run(kAnswer, "ls /dev/mapper | grep -c crypt")), "0");
  // The benchmark of a later boot (the figure goes into the notes; no timed assertion here),
  // then where its time goes: the run again with everything open, and its commands alone.
  storageNode("reopen after a power cycle");
  storageNode("again, everything open");
  // One shell line: the console takes a command per line.
  std::string timed =
      R"sh(t() { s=$(date +%s%N); "$@" >/dev/null 2>&1; echo "$(( ($(date +%s%N) - s) / 1000000 )) ms $*"; }
d=/dev/disk/by-id/virtio-pelmor-t2
t /usr/lib/pelmor/pelmor-guest-agent -none=false; t modprobe dm-mirror; t cryptsetup isLuks $d
t cryptsetup token export --token-id 0 --json-file /tmp/t.json $d; t vgchange -ay pelmorvol
t drbdmeta /dev/drbd0 v09 /dev/mapper/pelmorvol-meta flex-external dump-md
t vgchange -an pelmorfast; t cryptsetup close pelmorfast-crypt
sed 's/.*"pelmor_passphrase":"\([^"]*\)".*/\1/' /tmp/t.json | tr -d '\n' > /tmp/k
t cryptsetup open --key-file /tmp/k $d pelmorfast-crypt; t udevadm settle; t vgchange -ay pelmorfast
rm -f /tmp/k /tmp/t.json)sh";
  std::replace(timed.begin(), timed.end(), '\n', ';');
  fmt::print("guest image: single commands:\n{}\n", shellLines(shell.Run(kAnswer, timed)));
  EXPECT_EQ(shellLines(shell.Run(kAnswer,
                                 "ls /dev/mapper | grep crypt | tr '\\n' ' '; "
                                 "ls -A /run/pelmor | grep -c luks")),
            "pelmorfast-crypt pelmorvol-crypt 0");
  EXPECT_THAT(shellLines(shell.Run(kAnswer,
                                   "/usr/lib/pelmor/pelmor-guest-agent --primary-storage 2>&1; "
                                   "echo rc=$?")),
              ::testing::EndsWith("rc=0"));
  base::Result<guestagent::BackupKey> again = vm_->client->DataBackupKey(Within(kAnswer), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->key, key);
  EXPECT_TRUE(again->saved);

  // The backup verbs on the volume in service: no app is installed, so the job ends at once with
  // the empty report; a listing reaches restic, whose failure is the answer; no secret stays.
  base::Result<bool> started =
      vm_->client->DataBackup(Within(kAnswer), "http://127.0.0.1:9/", "", {});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(*started);
  std::optional<guestagent::BackupReport> report;
  for (int i = 0; i < 60 && !report; ++i) {
    base::Result<guestagent::BackupState> state = vm_->client->DataBackupResult(Within(kAnswer));
    ASSERT_TRUE(state) << state.error().message();
    report = state->report;
    if (!report) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(report);
  EXPECT_EQ(*base::EncodeJson(*report), R"({"files":0,"bytesAdded":0})");
  // restic retries a store it cannot reach for many minutes; one that answers that it holds no
  // repository fails at once, in restic's words (/run allows no programs: bash reads the script).
  const std::string not_found =
      "while IFS= read -r line; do line=\"${line%$'\\r'}\"; [ -z \"$line\" ] && break; done\n"
      "printf 'HTTP/1.0 404 Not Found\\r\\nContent-Length: 0\\r\\n\\r\\n'\n";
  EXPECT_EQ(
      shellLines(shell.Run(
          kAnswer, fmt::format("echo {} | base64 -d > /run/not-found && (socat "
                               "TCP-LISTEN:8098,bind=127.0.0.1,fork,reuseaddr "
                               "EXEC:'/bin/bash /run/not-found' >/dev/null 2>&1 &) && echo ok",
                               base::kBase64Std.Encode(not_found)))),
      "ok");
  auto listed = vm_->client->DataBackupList(Within(kAnswer),
                                            "http://pelmor:topsecret@127.0.0.1:8098/", "flock");
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), ::testing::HasSubstr("restic --repository-file"));
  // restic names the location in its own words with the password masked; never ours.
  EXPECT_THAT(listed.error().message(), ::testing::Not(::testing::HasSubstr("topsecret")));
  EXPECT_EQ(shellLines(shell.Run(kAnswer, "ls -A /run/pelmor | grep -c backup-secrets")), "0");
}

// Runs `command` in the guest's shell; the test fails when the shell does not answer.
std::string InGuest(testing::DebugShell& shell, const std::string& command,
                    base::Duration within = 60s) {
  return shell.Text(within, command);
}

// Polls `command` until it prints `want`, within `within`; the last output.
std::string InGuestUntil(testing::DebugShell& shell, const std::string& command,
                         const std::string& want, base::Duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string said;
  while (std::chrono::steady_clock::now() < deadline) {
    said = InGuest(shell, command);
    if (said == want) break;
    std::this_thread::sleep_for(500ms);
  }
  return said;
}

// A drop-in over a unit the agent wrote, in the runtime folder beside it (a boot clears it).
std::string DropIn(const std::string& unit, const std::string& service_lines) {
  return fmt::format(
      "mkdir -p /run/systemd/system/{0}.d && printf '%s\\n' '[Service]' {1} "
      "> /run/systemd/system/{0}.d/test.conf",
      unit, service_lines);
}

constexpr char kChainMembers[] =
    "pelmor-primary-storage.service pelmor-vip.service pelmor-apps.service "
    "pelmor-reverse-proxy.service pelmor-dashboard.service";

// The agent's own units on real systemd: written at its start, the chain in order, the
// promotion hold on a lone node and in a flock (stand-in DRBD tools), and its reboot.
TEST_F(GuestImageTest, OwnUnitsChainHoldAndReboot) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  testing::DebugShell shell(Spec().qmp_sock);

  // Written at the daemon's start: the ten units and the fourteen scripts, all executable.
  EXPECT_EQ(InGuest(shell, "ls /run/systemd/system | grep '^pelmor-' | paste -sd ' '"),
            "pelmor-apps.service pelmor-chain.target pelmor-dashboard.service "
            "pelmor-node-storage.service pelmor-primary-storage.service "
            "pelmor-promotion-hold.service pelmor-reverse-proxy.service pelmor-vip-renew.service "
            "pelmor-vip-renew.timer pelmor-vip.service");
  EXPECT_EQ(InGuest(shell,
                    "stat -c %a /run/pelmor/scripts/* | sort -u | tr '\\n' ' '; "
                    "ls /run/pelmor/scripts | wc -l"),
            "755 14");

  fmt::print("guest units: resident KiB of the agent's processes: {}\n",
             InGuest(shell, "ps -o rss=,args= -C pelmor-guest-agent | tr '\\n' ';'"));

  // Benchmark: WriteUnits against a bare daemon-reload, five of each in turn, the medians.
  const std::string timing = InGuest(
      shell,
      "w=; r=; for i in 1 2 3 4 5; do a=$(date +%s%N); "
      "/var/lib/pelmor-bin/pelmor-guest-agent --write-units 2>/dev/null; b=$(date +%s%N); "
      "systemctl daemon-reload; c=$(date +%s%N); w=\"$w $(( (b - a) / 1000000 ))\"; "
      "r=\"$r $(( (c - b) / 1000000 ))\"; done; "
      "echo $(printf '%s\\n' $w | sort -n | sed -n 3p) $(printf '%s\\n' $r | sort -n | sed -n 3p)",
      120s);
  std::vector<std::string> medians = base::Fields(timing);
  ASSERT_EQ(medians.size(), 2u) << timing;
  const std::string start =
      InGuest(shell,
              "s=; for i in 1 2 3 4 5; do a=$(date +%s%N); /var/lib/pelmor-bin/pelmor-guest-agent "
              "--test-launch >/dev/null; b=$(date +%s%N); s=\"$s $(( (b - a) / 1000000 ))\"; done; "
              "printf '%s\\n' $s | sort -n | sed -n 3p",
              120s);
  // The command is the program's start and WriteUnits; the start alone is the test launch.
  const int write_units = std::stoi(medians[0]) - std::stoi(start);
  fmt::print(
      "guest units: --write-units {} ms, of which the program's own start {} ms, so WriteUnits "
      "{} ms; bare daemon-reload {} ms: {:.2f}x (medians of 5, TCG, sanitizer build)\n",
      medians[0], start, write_units, medians[1],
      static_cast<double>(write_units) / std::stoi(medians[1]));

  // The members whose programs do not exist yet succeed; node storage says "alone".
  const std::string pass = "'ExecStart=' 'ExecStart=/bin/true'";
  for (const std::string& command : {
           DropIn("pelmor-node-storage.service",
                  "'ExecStart=' \"ExecStart=/bin/sh -c 'echo PELMOR_TOPOLOGY=alone > "
                  "/run/pelmor/topology.env'\""),
           DropIn("pelmor-primary-storage.service", pass + " 'ExecStop='"),
           DropIn("pelmor-apps.service", pass + " 'ExecStop='"),
           DropIn("pelmor-reverse-proxy.service", pass + " 'Type=oneshot' 'RemainAfterExit=yes'"),
           DropIn("pelmor-dashboard.service", pass + " 'Type=oneshot' 'RemainAfterExit=yes'"),
       }) {
    InGuest(shell, command);
  }
  InGuest(shell, "systemctl daemon-reload && systemctl start pelmor-node-storage.service");
  const std::string chain =
      InGuestUntil(shell,
                   "systemctl start pelmor-chain.target; systemctl is-active pelmor-chain.target " +
                       std::string(kChainMembers) + " | sort -u",
                   "active", 90s);
  EXPECT_EQ(chain, "active") << InGuest(shell,
                                        "systemctl list-jobs --no-pager; systemctl status "
                                        "--no-pager -n 8 " +
                                            std::string(kChainMembers) + " 2>&1 | tail -n 90");
  // In chain order, and the address unit with no vip.env claimed nothing.
  EXPECT_EQ(InGuest(shell, fmt::format("for u in {}; do systemctl show -p "
                                       "ActiveEnterTimestampMonotonic --value $u; done | "
                                       "sort -c -n && echo ordered",
                                       kChainMembers)),
            "ordered");
  EXPECT_EQ(InGuest(shell,
                    "journalctl -u pelmor-vip.service -o cat | grep -c 'pelmor-vip: no "
                    "service-address device; claiming nothing'"),
            "2");  // its start and its announcement

  // Two failures, then a pass: retried, and no hold.
  InGuest(shell, "systemctl stop pelmor-chain.target " + std::string(kChainMembers));
  InGuest(shell, DropIn("pelmor-primary-storage.service",
                        "'ExecStart=' \"ExecStart=/bin/sh -c 'n=0; [ -f /run/pelmor/tries ] && "
                        "read n < /run/pelmor/tries; echo \\$\\$((n + 1)) > /run/pelmor/tries; "
                        "[ \\$\\$n -ge 2 ]'\" 'ExecStop='") +
                     " && systemctl daemon-reload");
  // Started once: every further start would count against the member's start budget.
  // The member alone: with its dependents queued behind it (the chain target started), systemd
  // 252 fails their jobs at its first failure and their OnFailure= starts the hold at once.
  InGuest(shell, "systemctl start --no-block pelmor-primary-storage.service");
  EXPECT_EQ(
      InGuestUntil(shell, "systemctl is-active pelmor-primary-storage.service", "active", 60s),
      "active");
  EXPECT_EQ(InGuest(shell,
                    "systemctl show -p NRestarts --value pelmor-primary-storage.service; "
                    "systemctl show -p ExecMainStartTimestampMonotonic --value "
                    "pelmor-promotion-hold.service"),
            "2\n0")
      << InGuest(shell,
                 "journalctl -b --no-pager -o short-monotonic -u pelmor-primary-storage.service -u "
                 "pelmor-promotion-hold.service | tail -n 40");

  // Each step below starts from a hold that is not running.
  InGuest(shell, "systemctl stop pelmor-promotion-hold.service; systemctl reset-failed");

  // Five failures in 300 s: the hold, which on a lone node lets the volume go, waits its length
  // (15 s here) and starts the chain again.
  InGuest(shell,
          "PELMOR_PROMOTION_HOLD_SECS=15 /var/lib/pelmor-bin/pelmor-guest-agent "
          "--write-units && grep ExecStart= /run/systemd/system/pelmor-promotion-hold.service");
  InGuest(shell, "systemctl stop pelmor-chain.target " + std::string(kChainMembers) +
                     "; mkdir -p /var/lib/pelmor && mount -t tmpfs volume /var/lib/pelmor && " +
                     DropIn("pelmor-primary-storage.service",
                            "'ExecStart=' 'ExecStart=/bin/false' 'ExecStop='") +
                     " && systemctl daemon-reload && systemctl reset-failed && "
                     "systemctl start --no-block pelmor-primary-storage.service");
  EXPECT_EQ(InGuestUntil(shell, "systemctl is-active pelmor-promotion-hold.service", "active", 90s),
            "active");
  fmt::print("guest units: the hold started after {} restarts of the failing member\n",
             InGuest(shell, "systemctl show -p NRestarts --value pelmor-primary-storage.service"));
  EXPECT_EQ(InGuest(shell, "mountpoint -q /var/lib/pelmor || echo unmounted"), "unmounted");
  // The member heals while the hold waits; the hold's end starts the chain again.
  InGuest(shell, DropIn("pelmor-primary-storage.service", pass + " 'ExecStop='") +
                     " && systemctl daemon-reload");
  EXPECT_EQ(InGuestUntil(shell, "systemctl is-active pelmor-chain.target", "active", 60s),
            "active");
  EXPECT_EQ(InGuest(shell,
                    "journalctl -u pelmor-promotion-hold.service -o cat | "
                    "grep -c '^Started pelmor-promotion-hold.service'; "
                    "systemctl is-active pelmor-primary-storage.service"),
            "1\nactive");

  // The whole target started, as chain.start does, with a member that fails once and then
  // passes: its restart is direct (RestartMode=direct), so the jobs queued behind it wait for it
  // instead of failing with result "dependency" (as systemd 252, which ignores the key, failed
  // them and started the hold), and the chain comes up with no hold at all.
  const std::string holds =
      "journalctl -u pelmor-promotion-hold.service -o cat | "
      "grep -c '^Started pelmor-promotion-hold.service'";
  const std::string holds_before = InGuest(shell, holds);
  InGuest(shell,
          "systemctl stop pelmor-chain.target " + std::string(kChainMembers) +
              "; systemctl reset-failed; rm -f /run/pelmor/tries; " +
              DropIn("pelmor-primary-storage.service",
                     "'ExecStart=' \"ExecStart=/bin/sh -c 'n=0; [ -f /run/pelmor/tries ] && "
                     "read n < /run/pelmor/tries; echo \\$\\$((n + 1)) > "
                     "/run/pelmor/tries; [ \\$\\$n -ge 1 ]'\" 'ExecStop='") +
              " && systemctl daemon-reload && systemctl start --no-block pelmor-chain.target");
  EXPECT_EQ(InGuestUntil(shell, "systemctl is-active pelmor-chain.target", "active", 90s), "active")
      << InGuest(shell,
                 "journalctl -b --no-pager -o short-monotonic -u pelmor-primary-storage.service -u "
                 "pelmor-promotion-hold.service -u pelmor-vip.service | tail -n 40");
  EXPECT_EQ(InGuest(shell, "cat /run/pelmor/tries"), "2");
  EXPECT_EQ(InGuest(shell,
                    "journalctl -b -o cat | grep -c \"^pelmor-vip.service: Job "
                    "pelmor-vip.service/start failed with result 'dependency'.$\""),
            "0");
  EXPECT_EQ(InGuest(shell, holds), holds_before);

  // In a flock the hold refuses promotion, hands the resource on through the shim, then lets the
  // promoter take it again; for r0 and for a resource of another name. drbdadm and the shim are
  // stand-ins (no DRBD 9 module).
  InGuest(shell,
          "printf '#!/bin/sh\\n[ \"$1\" = role ] && echo Primary\\n' > /etc/pelmor/test-drbdadm && "
          "printf '#!/bin/sh\\necho \"$@\" >> /run/pelmor/shim.log\\n' > /etc/pelmor/test-shim && "
          "chmod 755 /etc/pelmor/test-drbdadm /etc/pelmor/test-shim && "
          "ln -sf /etc/pelmor/test-drbdadm /etc/pelmor/tools/bin/drbdadm && "
          "ln -sf /etc/pelmor/test-shim /etc/pelmor/tools/lib/drbd/scripts/drbd-service-shim.sh");
  for (const std::string resource : {"r0", "pelmorvol"}) {
    SCOPED_TRACE(resource);
    InGuest(shell, fmt::format("printf 'PELMOR_TOPOLOGY=flock\\n{}' > /run/pelmor/topology.env "
                               "&& systemctl start --no-block pelmor-promotion-hold.service",
                               resource == "r0" ? "" : "PELMOR_RESOURCE=" + resource + "\\n"));
    EXPECT_EQ(
        InGuestUntil(shell,
                     fmt::format("readlink /run/systemd/system/drbd-promote@{}.service", resource),
                     "/dev/null", 30s),
        "/dev/null");
    EXPECT_EQ(InGuestUntil(shell,
                           fmt::format("systemctl is-active pelmor-promotion-hold.service; "
                                       "test -e /run/systemd/system/drbd-promote@{}.service || "
                                       "echo released",
                                       resource),
                           "inactive\nreleased", 60s),
              "inactive\nreleased");
    EXPECT_EQ(InGuest(shell, "tail -n 1 /run/pelmor/shim.log"),
              "secondary-or-escalate " + resource);
  }
  // Not holding: the condition skips the hold, the shim is not called.
  InGuest(shell,
          "printf '#!/bin/sh\\necho Secondary\\n' > /etc/pelmor/test-drbdadm && "
          "systemctl start pelmor-promotion-hold.service; wc -l < /run/pelmor/shim.log");
  EXPECT_EQ(InGuest(shell, "wc -l < /run/pelmor/shim.log"), "2");

  // A confirmation that fails (the volume is busy) fails the hold, and its failure reboots.
  InGuest(shell,
          "printf 'PELMOR_TOPOLOGY=alone\\n' > /run/pelmor/topology.env && "
          "mount -t tmpfs volume /var/lib/pelmor && "
          "systemd-run --unit=pelmor-test-busy -p WorkingDirectory=/var/lib/pelmor "
          "sleep 1000 && systemctl start --no-block pelmor-promotion-hold.service");
  EXPECT_TRUE(QemuEnds(120s)) << "QEMU still runs two minutes after the failed confirmation";
}

// A household LAN of the guest's own for the service address: a veth pair whose far end sits in
// a network namespace, where dnsmasq hands out the one address `offered`.
std::string StartLan(const std::string& offered) {
  return fmt::format(
      "systemctl stop pelmor-test-dnsmasq.service 2>/dev/null; rm -f /run/pelmor-test.leases; "
      "{{ ip netns list | grep -q '^lan' || {{ ip netns add lan && "
      "ip link add vip0 type veth peer name lan0 && ip link set lan0 netns lan && "
      "ip -n lan addr add 192.168.77.1/24 dev lan0 && ip -n lan link set lan0 up && "
      "ip -n lan link set lo up; }}; }} && "
      "systemd-run --quiet --unit=pelmor-test-dnsmasq ip netns exec lan dnsmasq -k --port=0 "
      "--no-ping --bind-interfaces --interface=lan0 --dhcp-authoritative "
      "--dhcp-leasefile=/run/pelmor-test.leases --dhcp-range={0},{0},255.255.255.0,1h && "
      "echo started",
      offered);
}

// The address unit on real systemd with a real DHCP server: the lease, the live and remembered
// address, the hook when the server hands out another one, the reply routing installed twice,
// what a stop takes down, and the unit with no service-address device.
TEST_F(GuestImageTest, AddressUnitLeasesFollowsAndLetsGo) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  testing::DebugShell shell(Spec().qmp_sock);
  ASSERT_EQ(InGuest(shell, StartLan("192.168.77.100")), "started");
  // The node's system device, as net.configure names it; the scripts only compare the names.
  const std::string system_dev = "sys0";
  auto vip_env = [&](const std::string& lines) {
    InGuest(shell, fmt::format("printf '{}' > /run/pelmor/vip.env", lines));
  };
  const std::string show =
      "systemctl is-active pelmor-vip.service; cat /run/pelmor/vip.live; "
      "cat /var/lib/pelmor/.vip-address; ip -o -4 addr show dev vip0 scope global | wc -l";
  const std::string routing =
      "{ ip rule | grep -c '^1079[012]:'; ip route show table 100; "
      "nft list tables | grep -c 'inet pelmor-vip'; ip route show 224.0.0.0/4; } | sed 's/ *$//'";
  const std::string routed =
      "3\ndefault via 192.168.77.1 dev vip0\n1\n224.0.0.0/4 dev vip0 scope link";

  // The member before it stands in; the flock's volume is a tmpfs.
  InGuest(shell, DropIn("pelmor-primary-storage.service",
                        "'ExecStart=' 'ExecStart=/bin/true' 'ExecStop='") +
                     " && mkdir -p /var/lib/pelmor && mount -t tmpfs volume /var/lib/pelmor && "
                     "systemctl daemon-reload");

  // Nothing configured, nothing stored: DHCP's first address, live and remembered, announced.
  vip_env(fmt::format("VIP_DEV=vip0\\nSYSTEM_DEV={}\\nVIP_ROUTER=192.168.77.1\\n", system_dev));
  InGuest(shell, "systemctl start pelmor-vip.service", 120s);
  EXPECT_EQ(InGuest(shell, show), "active\nVIP_ADDR=192.168.77.100/24\n192.168.77.100/24\n1")
      << InGuest(shell, "journalctl -u pelmor-vip.service --no-pager -o cat | tail -n 30");
  const std::string mac = InGuest(shell, "cat /sys/class/net/vip0/address");
  // dnsmasq's lease line: expiry, MAC, address, host name, client id.
  EXPECT_THAT(
      InGuest(shell, "cat /run/pelmor-test.leases"),
      ::testing::EndsWith(fmt::format("{} 192.168.77.100 pelmor-{} 01:{}", mac,
                                      base::Join(base::Split(mac.substr(9), ":"), ""), mac)));
  EXPECT_EQ(InGuest(shell, routing), routed)
      << InGuest(shell, "journalctl -u pelmor-vip.service --no-pager -o cat 2>&1 | tail -n 40");
  // The journal takes the unit's lines a moment after they are written.
  EXPECT_EQ(InGuestUntil(shell,
                         "journalctl -u pelmor-vip.service -o cat | grep -c "
                         "-e '^pelmor-vip: remembered 192.168.77.100/24 for the flock at "
                         "/var/lib/pelmor/.vip-address (mount=volume tmpfs)$' "
                         "-e '^pelmor-vip: replies to other subnets leave via 192.168.77.1 on "
                         "vip0$'",
                         "2", 30s),
            "2");

  // The reply routing installed again leaves one copy of each rule, route and table.
  InGuest(shell,
          "VIP_DEV=vip0 VIP_ROUTER=192.168.77.1 /run/pelmor/scripts/pelmor-vip-reply-route up");
  EXPECT_EQ(InGuest(shell, routing), routed);

  // A renewal the server confirms changes nothing.
  InGuest(shell, "systemctl start pelmor-vip-renew.service");
  EXPECT_EQ(InGuest(shell, show), "active\nVIP_ADDR=192.168.77.100/24\n192.168.77.100/24\n1");

  // The server forgets the lease and has another address to give, and the unit starts again, as
  // on a peer taking over: it claims the remembered address at once, the lease holder asks for
  // it, is refused, takes the new one, and the hook moves the live and remembered address to it.
  ASSERT_EQ(InGuest(shell, StartLan("192.168.77.200")), "started");
  InGuest(shell, "systemctl restart pelmor-vip.service", 120s);
  EXPECT_EQ(
      InGuestUntil(shell, show, "active\nVIP_ADDR=192.168.77.200/24\n192.168.77.200/24\n1", 90s),
      "active\nVIP_ADDR=192.168.77.200/24\n192.168.77.200/24\n1")
      << InGuest(shell,
                 "journalctl -u pelmor-vip.service -u pelmor-test-dnsmasq.service --no-pager "
                 "-o cat 2>&1 | tail -n 40; ip -o -4 addr show dev vip0");
  EXPECT_EQ(InGuestUntil(shell,
                         "journalctl -u pelmor-vip.service -o cat | grep -c '^pelmor-vip: "
                         "dev=vip0 configured=<none> stored=192.168.77.100/24$'",
                         "1", 30s),
            "1");

  // The stop ends the lease holder without a release, withdraws the routing and, since the
  // device is the service address's own, takes it down; the flock keeps its address.
  InGuest(shell, "systemctl stop pelmor-vip.service", 120s);
  EXPECT_EQ(InGuest(shell,
                    "ip -o link show vip0 | grep -c '[<,]UP[,>]'; test -e /run/pelmor/vip.live "
                    "|| echo no-live; cat /var/lib/pelmor/.vip-address; pgrep -c dhcpcd; "
                    "ip rule | grep -c '^1079[012]:'; nft list tables | grep -c pelmor-vip; "
                    "grep -c 192.168.77.200 /run/pelmor-test.leases"),
            "0\nno-live\n192.168.77.200/24\n0\n0\n0\n1");

  // A configured address: no DHCP client, nothing remembered; on the system device the stop
  // leaves the device up, on a device of its own it takes it down.
  for (const auto& [system, up] :
       std::vector<std::pair<std::string, std::string>>{{"vip0", "1"}, {system_dev, "0"}}) {
    SCOPED_TRACE(system);
    vip_env(fmt::format("VIP_DEV=vip0\\nSYSTEM_DEV={}\\nVIP_ADDR=192.168.77.50/24\\n", system));
    InGuest(shell, "systemctl start pelmor-vip.service", 120s);
    EXPECT_EQ(InGuest(shell, show + "; pgrep -c dhcpcd"),
              "active\nVIP_ADDR=192.168.77.50/24\n192.168.77.200/24\n1\n0");
    InGuest(shell, "systemctl stop pelmor-vip.service", 120s);
    EXPECT_EQ(InGuest(shell,
                      "ip -o link show vip0 | grep -c '[<,]UP[,>]'; "
                      "ip -o -4 addr show dev vip0 scope global | wc -l"),
              up + "\n0");
  }

  // No service-address device, and no vip.env at all: the unit starts and claims nothing.
  InGuest(shell, "rm /run/pelmor/vip.env; systemctl start pelmor-vip.service", 120s);
  EXPECT_EQ(InGuest(shell,
                    "systemctl is-active pelmor-vip.service; systemctl show -p ExecMainStatus "
                    "--value pelmor-vip.service; systemctl stop pelmor-vip.service"),
            "active\n0");
  // Its start, its announcement and its stop.
  EXPECT_EQ(InGuestUntil(shell,
                         "journalctl -u pelmor-vip.service -o cat | grep -c '^pelmor-vip: no "
                         "service-address device; claiming nothing$'",
                         "3", 30s),
            "3");
}

// The deadman on real systemd: a host that went silent gets its guest rebooted; after the next
// boot the episode closes at the first tick and reaches the host.
TEST_F(GuestImageTest, DeadmanRebootsForASilentHostAndReportsTheEpisode) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  testing::DebugShell shell(Spec().qmp_sock);
  // The gate answers on its port before the host asks anything.
  EXPECT_THAT(InGuest(shell, "exec 3<>/dev/tcp/127.0.0.1/7790 && head -n 1 <&3"),
              ::testing::StartsWith("pelmor-gate/1 allowed="));
  // A lone node by its node-storage specification (no DRBD to ask), a short deadline for this
  // boot, then one request and silence.
  InGuest(shell,
          "printf '%s' '{\"resource\":{\"config\":\"resource r0 {}\\n\",\"maxPeers\":4,"
          "\"device\":\"/dev/mapper/pelmorvol-data\",\"name\":\"r0\"},\"tiers\":[{\"mode\":"
          "\"auto\",\"metaLV\":\"metadata\",\"lv\":\"data\",\"vg\":\"pelmorvol\","
          "\"device\":\"/dev/vdb\",\"name\":\"data\"}]}' > /run/pelmor/node-storage.json");
  InGuest(shell, DropIn("pelmor-deadman.service",
                        "'Environment=PELMOR_DEADMAN=20s PELMOR_DEADMAN_JITTER=1ns "
                        "PELMOR_DEADMAN_TICK=1s'") +
                     " && systemctl daemon-reload && systemctl restart pelmor-deadman.service");
  ASSERT_TRUE(Settled());
  const auto silent = std::chrono::steady_clock::now();
  const bool rebooted = QemuEnds(180s);
  EXPECT_TRUE(rebooted) << "the guest was not rebooted for its silent host: "
                        << (rebooted ? ""
                                     : InGuest(shell,
                                               "journalctl -u pelmor-deadman.service "
                                               "--no-pager -o cat | tail -n 20"));
  fmt::print(
      "deadman: rebooted {} s after the host's last request (deadline 20 s)\n",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - silent)
          .count());
  const std::string console = readAll(Spec().serial_log);

  // The next boot: no contact since boot, so the episode closes at once as restored.
  vm_->units->UnitKill(std::string(platform::kGuestUnit));
  (void)platform::RemoveUnit(*vm_->units, platform::kGuestUnit);
  ASSERT_NO_FATAL_FAILURE(Boot());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  base::Result<guestagent::DeadmanEpisodeReply> episode = base::Fail(base::Error("not asked"));
  while (std::chrono::steady_clock::now() < deadline) {
    episode = vm_->client->DeadmanEpisode(Within(kAnswer));
    if (!episode || episode->found) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(episode) << episode.error().message();
  ASSERT_TRUE(episode->found) << console;
  EXPECT_EQ(episode->episode.reboots, 1);
  EXPECT_LT(episode->episode.since.time, episode->episode.until.time);
}

// A host release's guest bundle in the installed-version layout: the stand-in web program as both
// web programs beside this build's agent; `commit` points the layout's link at it.
void LayDownBundle(const testing::TempDir& dir, const std::string& release) {
  const std::string bin = dir.Path("layout/guest-" + release + "/bin");
  std::filesystem::create_directories(bin);
  for (const char* web : {"pelmor-dashboard", "pelmor-reverse-proxy"}) {
    std::filesystem::copy_file(PELMOR_WEB_STAND_IN, bin + "/" + web);
  }
  std::filesystem::copy_file(PELMOR_GUEST_AGENT_BINARY, bin + "/pelmor-guest-agent");
  std::filesystem::remove(dir.Path("layout/guest"));
  std::filesystem::create_symlink("guest-" + release, dir.Path("layout/guest"));
}

// The push of the guest's programs on real systemd, by the host's dressing over our typed
// client: firmware to dressed and committed; a trial that passes with the web units running; a
// web program that never gets ready and a failed test launch, both reverted; a restart before
// activation; and the stage's rate against a raw copy over the admin port.
TEST_F(GuestImageTest, PushDressesTriesCommitsAndReverts) {
  vm_->admin_port = true;
  // Room for the committed set, a staged one and the 64 MiB of the benchmark.
  ASSERT_TRUE(platform::ExtendThick(Spec().state_disk, int64_t{640} << 20));
  ASSERT_NO_FATAL_FAILURE(Boot());
  testing::DebugShell shell(Spec().qmp_sock);
  host::Config config;
  config.update_base = vm_->dir.Path("layout");
  config.control_sock = Spec().control_sock;
  std::vector<std::string> lines;
  base::Logf log([&lines](std::string_view line) {
    lines.emplace_back(line);
    fmt::print("host: {}\n", line);
  });
  auto dress = [&](const std::string& release) {
    LayDownBundle(vm_->dir, release);
    auto dressed = host::dressAndRejoin(config, Within(5min), std::move(vm_->client), log);
    ASSERT_TRUE(dressed) << dressed.error().message();
    vm_->client = std::move(*dressed);
  };
  auto mark = [&](const char* file) {
    return std::string(base::TrimSpace(readAll(vm_->dir.Path(std::string("layout/") + file))));
  };

  // Firmware to v1: no web unit runs here, so the agent's own start is the trial.
  ASSERT_NO_FATAL_FAILURE(dress("v1"));
  EXPECT_EQ(vm_->client->Bundle(), "v1");
  EXPECT_EQ(mark("guest.good"), "v1");
  EXPECT_EQ(
      InGuest(shell, "cat /var/lib/pelmor-bin/RELEASE; ls /var/lib/pelmor-bin | tr '\\n' ' '"),
      "v1\nRELEASE pelmor-dashboard pelmor-guest-agent pelmor-reverse-proxy");

  // The web units run the committed stand-ins (the chain's other members stood in for).
  const std::string pass = "'ExecStart=' 'ExecStart=/bin/true' 'ExecStop='";
  InGuest(shell, DropIn("pelmor-primary-storage.service", pass) + " && " +
                     DropIn("pelmor-apps.service", pass) +
                     " && systemctl daemon-reload && systemctl start pelmor-chain.target");
  const std::string web = InGuest(shell,
                                  "systemctl is-active pelmor-reverse-proxy.service "
                                  "pelmor-dashboard.service | sort -u; "
                                  "cat /run/pelmor-bin/pelmor-reverse-proxy.ran");
  EXPECT_EQ(web, "active\ncommitted")
      << InGuest(shell, "systemctl status --no-pager -n 10 " + std::string(kChainMembers) +
                            " 2>&1 | tail -n 80");

  // v2 with both web units running: each restarts on its staged copy and says READY.
  ASSERT_NO_FATAL_FAILURE(dress("v2"));
  EXPECT_EQ(vm_->client->Bundle(), "v2");
  EXPECT_EQ(mark("guest.good"), "v2");
  // The journal takes the agent's lines a moment after they are written. The dashboard restarts
  // with the proxy it requires and may still be starting when the verdict looks at it, which
  // then lets its staged file commit on the cheap gate.
  EXPECT_EQ(InGuestUntil(shell,
                         "journalctl -u pelmor-guest-agent.service -o cat | grep -c "
                         "'pelmor-reverse-proxy.service restarted on the staged binary and says "
                         "READY'",
                         "1", 30s),
            "1");

  // v3's proxy never gets ready: the trial is refused, the agent exits, the committed one comes
  // back and puts the web units back; the host marks v3 and stays on v2.
  InGuest(shell, "touch /run/pelmor/never-ready");
  ASSERT_NO_FATAL_FAILURE(dress("v3"));
  EXPECT_EQ(vm_->client->Bundle(), "v2");
  EXPECT_EQ(mark("guest.reverted"), "v3");
  EXPECT_EQ(mark("guest.good"), "v2");
  // The refusal is the trial agent's last line before it exits: the journal may take it a moment
  // later, and without the unit's name once the process is gone, so the whole boot's is read. The
  // proxy's restart is direct (RestartMode=direct): systemd may keep the trial's restart job
  // through the failed start until the unit runs its committed binary again, which the picker's
  // record then tells.
  EXPECT_EQ(InGuestUntil(shell,
                         "journalctl -b -o cat | grep -c -E 'REFUSED: pelmor-reverse-proxy.service "
                         "(failed its real launch|is active but running the committed binary)'",
                         "1", 30s),
            "1");
  EXPECT_EQ(InGuest(shell,
                    "ls /var/lib/pelmor-bin | grep -c next; "
                    "systemctl is-active pelmor-reverse-proxy.service"),
            "0\nactive");
  InGuest(shell, "rm /run/pelmor/never-ready");

  // v4 fails the test launch: nothing is armed, every staged file goes.
  InGuest(shell, "touch /run/pelmor/fail-test-launch");
  ASSERT_NO_FATAL_FAILURE(dress("v4"));
  EXPECT_EQ(vm_->client->Bundle(), "v2");
  EXPECT_EQ(mark("guest.reverted"), "v4");
  EXPECT_EQ(InGuest(shell,
                    "ls /var/lib/pelmor-bin /run/pelmor-bin | grep -c "
                    "'\\.next\\|\\.part\\|\\.update'"),
            "0");
  InGuest(shell, "rm /run/pelmor/fail-test-launch");

  // A restart between staging and activation discards the staged file at the next start.
  // Benchmark: 64 MiB staged, against the same bytes copied raw over the admin port.
  const std::string payload(64 << 20, 'x');
  size_t offset = 0;
  auto started = std::chrono::steady_clock::now();
  base::Status stage = vm_->client->BinStage(
      Within(5min), "pelmor-dashboard", [&](std::span<char> buffer) -> base::Result<size_t> {
        size_t n = std::min(buffer.size(), payload.size() - offset);
        std::copy_n(payload.data() + offset, n, buffer.data());
        offset += n;
        return n;
      });
  ASSERT_TRUE(stage) << stage.error().message();
  const auto staged = std::chrono::steady_clock::now() - started;
  InGuest(shell,
          "rm -f /run/raw-done; systemd-run --quiet --unit=pelmor-test-raw sh -c 'head -c "
          "67108864 /dev/virtio-ports/pelmor.admin > /dev/null; touch /run/raw-done'");
  auto admin = base::DialUnix(Within(kAnswer), Spec().admin_port_sock);
  ASSERT_TRUE(admin) << admin.error().message();
  started = std::chrono::steady_clock::now();
  ASSERT_TRUE(admin->WriteAll(Within(5min), payload));
  EXPECT_EQ(InGuestUntil(shell, "test -e /run/raw-done && echo done", "done", 300s), "done");
  const auto raw = std::chrono::steady_clock::now() - started;
  const double ratio =
      std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(staged).count();
  fmt::print(
      "push: bin.stage of 64 MiB in {} ms, raw copy over pelmor.admin in {} ms: "
      "{:.2f}x the raw rate (TCG, sanitizer build)\n",
      Millis(staged), Millis(raw), ratio);
  EXPECT_EQ(InGuest(shell, "stat -c %s /var/lib/pelmor-bin/pelmor-dashboard.next"), "67108864");
  vm_->client->Close();  // the socket serves one connection at a time
  InGuest(shell, "systemctl restart pelmor-guest-agent.service");
  auto back = host::reconnect(Within(3min), Spec().control_sock, log);
  ASSERT_TRUE(back) << back.error().message();
  vm_->client = std::move(*back);
  EXPECT_EQ(InGuest(shell, "ls /var/lib/pelmor-bin | grep -c next"), "0");
  EXPECT_THAT(InGuest(shell,
                      "journalctl -u pelmor-guest-agent.service -o cat | grep -c "
                      "'a staged set (pelmor-dashboard) was left behind'"),
              "1");
}

// Apps from the volume converged in the real guest: two images from the local registry (pinned by
// digest), five apps (one private with a data mount and an environment to carry, one on the host
// network, three more private ones), pods at stable addresses under the services our quadlet
// generator made, the routes table, health, a second converge that starts and pulls nothing
// (timed, its commands listed), an environment change that bounces one app, a removed manifest,
// a one-shot converge, a rename and a verb converge at once, and a failover's converge under the
// apps unit's own PATH.
TEST_F(GuestImageTest, AppsConvergeIntoPodsUnderPodmansGenerator) {
  std::unique_ptr<testing::OciRegistry> registry;
  ASSERT_NO_FATAL_FAILURE(StartRegistry(registry, "pelmor-test/unused", {"/bin/true"}));
  if (IsSkipped()) return;
  vm_->dir.WriteFile("app/www/index.html", "from the image\n");
  const std::string host = "10.0.2.2";
  auto web =
      registry->PublishPinned(Within(5min), vm_->dir.Path("app"), "pelmor-test/web", "1",
                              {"/bin/busybox", "httpd", "-f", "-p", "8080", "-h", "/www"}, host);
  ASSERT_TRUE(web) << web.error().message();
  auto clock =
      registry->PublishPinned(Within(5min), vm_->dir.Path("app"), "pelmor-test/clock", "1",
                              {"/bin/busybox", "httpd", "-f", "-p", "8081", "-h", "/www"}, host);
  ASSERT_TRUE(clock) << clock.error().message();

  ASSERT_NO_FATAL_FAILURE(Boot());
  testing::DebugShell shell(Spec().qmp_sock);
  ASSERT_NO_FATAL_FAILURE(UserNetworkUp(shell));
  // podman under TCG on a loaded machine takes its time.
  auto shell_says = [&](const std::string& command, base::Duration within = 180s) {
    auto said = shell.Run(within, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    return said ? *said : std::string();
  };
  const std::string notes_env = R"(a b "q" \ % $HOME)";
  // Only notes publishes its port on the guest: the others would take the same one.
  auto private_app = [&](const std::string& name, const std::string& env) {
    std::string ports, extra;
    if (name == "notes") {
      ports = R"("ports":[8080],)";
      extra = R"(,"mounts":[{"tier":"data","dir":"www","path":"/www"}],"env":{"NOTE":)" +
              base::EncodeJson(env).value() + "}";
    }
    return fmt::format(R"({{"name":"{}","version":"1",{}"containers":[{{"name":"web","image":"{}",)"
                       R"("primary":true,"port":8080,"healthPath":"/"{}}}]}})",
                       name, ports, *web, extra);
  };

  auto install = [&](const std::string& name, const std::string& manifest) {
    return shell_says(fmt::format("echo {} | base64 -d > /var/lib/pelmor/.apps/{}.json && echo ok",
                                  base::kBase64Std.Encode(manifest), name));
  };
  ASSERT_EQ(shell_says(fmt::format(
                "mkdir -p /etc/containers/registries.conf.d /run/pelmor /var/lib/pelmor/.apps "
                "/var/lib/pelmor/data/notes/www && printf '[[registry]]\\nlocation = "
                "\"{}:{}\"\\ninsecure = true\\n' > "
                "/etc/containers/registries.conf.d/pelmor-test.conf && echo 10.213.77 > "
                "/run/pelmor/pod.subnet && echo FLOCK_NAME=home > /run/pelmor/mdns.env && echo "
                "'from the volume' > /var/lib/pelmor/data/notes/www/index.html && echo ok",
                host, registry->port())),
            "ok");
  ASSERT_EQ(install("notes", private_app("notes", notes_env)), "ok");
  for (const char* name : {"x1", "x2", "x3"}) ASSERT_EQ(install(name, private_app(name, "")), "ok");
  ASSERT_EQ(install("clock", fmt::format(R"({{"name":"clock","version":"1","network":"host",)"
                                         R"("containers":[{{"name":"web","image":"{}",)"
                                         R"("primary":true,"port":8081,"healthPath":"/"}}]}})",
                                         *clock)),
            "ok");

  auto first = vm_->client->AppConverge(Within(15min), "");
  ASSERT_TRUE(first) << first.error().message() << "\n"
                     << shell_says("journalctl -b --no-pager -n 60 | tail -n 60 | tr '\\n' '|'");
  EXPECT_THAT(*first, ::testing::IsEmpty());

  const std::vector<std::string> apps = {"clock", "notes", "x1", "x2", "x3"};
  std::vector<std::string> units;
  for (const std::string& app : apps) {
    units.push_back(fmt::format("pelmor-{}-pod.service", app));
    units.push_back(fmt::format("pelmor-{}-web.service", app));
  }
  auto states = [&](const std::vector<std::string>& of) {
    return shell_says("echo $(systemctl is-active " + base::Join(of, " ") + ")");
  };
  auto start_times = [&](const std::vector<std::string>& of) {
    return shell_says("echo $(systemctl show -p ActiveEnterTimestampMonotonic --value " +
                      base::Join(of, " ") + ")");
  };
  const std::string all_active = base::Join(std::vector<std::string>(units.size(), "active"), " ");
  ASSERT_EQ(states(units), all_active) << shell_says(
      "journalctl -b --no-pager -u 'pelmor-*' | grep -v 'Consumed\\|podman\\[\\|Usage\\|^ ' | "
      "tail -n 40 | tr '\\n' '|'");
  // The services are podman's quadlet's, made from the files the converge wrote.
  EXPECT_EQ(
      shell_says("echo $(head -n 1 /run/systemd/generator/pelmor-notes-web.service) $(systemctl "
                 "show -p SourcePath --value pelmor-notes-web.service)"),
      "# Automatically generated by /usr/lib/systemd/system-generators/podman-system-generator "
      "/run/containers/systemd/pelmor-notes-web.container");

  // The routes table: the private pod first in the pool, the host app on loopback, and a table
  // that the proxy's own parser accepts.
  auto read_routes = [&]() -> routes::Table {
    auto text = base::kBase64Std.Decode(shell_says("base64 -w0 /run/pelmor/routes.json"));
    EXPECT_TRUE(text) << text.error().message();
    auto table = routes::Parse(text.value_or(""));
    EXPECT_TRUE(table) << table.error().message();
    return table.value_or(routes::Table{});
  };
  std::map<std::string, routes::App> by_name;
  for (const routes::App& app : read_routes().apps) by_name[app.name] = app;
  ASSERT_EQ(by_name.size(), apps.size());
  EXPECT_EQ(by_name["notes"].address, "10.213.77.2");
  EXPECT_EQ(by_name["clock"].address, "127.0.0.1");
  EXPECT_THAT(by_name["notes"].hosts, ::testing::Contains(::testing::HasSubstr("notes")));
  // Fetched from the host-network app's container, which sees the guest's own addresses.
  const std::string fetch = "podman exec pelmor-clock-web /bin/busybox wget -qO- ";
  EXPECT_EQ(shell_says(fmt::format(
                "echo $({0}http://10.213.77.2:8080/) $({0}http://127.0.0.1:8081/)", fetch)),
            "from the volume from the image");
  // The container sees the manifest's value as written: blanks, quotes, backslash, % and $.
  const std::string read_note =
      "podman exec pelmor-notes-web /bin/busybox env | grep '^NOTE=' | cut -c6-";
  EXPECT_EQ(shell_says(read_note), notes_env);

  auto health_becomes = [&](const std::string& app, const std::string& want) {
    std::string word;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto said = vm_->client->AppHealthOf(Within(kAnswer), app);
      EXPECT_TRUE(said) << said.error().message();
      word = said.value_or("");
      if (word == want) break;
      std::this_thread::sleep_for(1s);
    }
    return word;
  };
  EXPECT_EQ(health_becomes("notes", "healthy"), "healthy");
  EXPECT_EQ(health_becomes("clock", "healthy"), "healthy");

  // A second converge, as the one-shot runs it, with every command it runs listed: it starts
  // nothing anew and pulls nothing.
  const std::string before = start_times(units);
  ASSERT_EQ(shell_says("mkdir -p /tmp/spy && for t in podman systemctl; do printf "
                       "'#!/bin/sh\\necho %s \"$@\" >> /tmp/spy.log\\nexec "
                       "/etc/pelmor/tools/bin/%s \"$@\"\\n' $t $t > /tmp/spy/$t; chmod +x "
                       "/tmp/spy/$t; done; : > /tmp/spy.log; echo ok"),
            "ok");
  const std::string timed = shell_says(
      "s=$(date +%s%N); PATH=/tmp/spy:/etc/pelmor/tools/bin /usr/lib/pelmor/pelmor-guest-agent "
      "--converge 2>/tmp/converge.err; rc=$?; e=$(date +%s%N); echo $rc $(( (e - s) / 1000000 ))",
      10min);
  const std::vector<std::string> commands =
      base::SplitLines(shell_says("cat /tmp/spy.log | tr '\\n' '|'"));
  const std::vector<std::string> ran = base::Split(commands.empty() ? "" : commands[0], "|");
  fmt::print("second converge of {} unchanged apps (one-shot, exit and ms): {}\ncommands:\n  {}\n",
             apps.size(), timed, base::Join(ran, "\n  "));
  EXPECT_THAT(timed, ::testing::StartsWith("0 ")) << shell_says("cat /tmp/converge.err");
  for (const std::string& command : ran) {
    EXPECT_THAT(command, ::testing::Not(::testing::AnyOf(::testing::HasSubstr(" stop "),
                                                         ::testing::HasSubstr(" restart "),
                                                         ::testing::HasSubstr(" pull "))));
  }
  EXPECT_EQ(start_times(units), before);

  // Health follows the unit: stopped, the app answers no more.
  shell_says("systemctl stop pelmor-notes-web.service");
  EXPECT_EQ(health_becomes("notes", "unhealthy"), "unhealthy");

  // An environment change bounces that app alone, and its container sees the new value.
  const std::vector<std::string> others = {"pelmor-clock-web.service", "pelmor-x1-web.service",
                                           "pelmor-x2-web.service", "pelmor-x3-web.service"};
  const std::string others_before = start_times(others);
  const std::string changed_env = R"(100% "sure" \o/ $$)";
  ASSERT_EQ(install("notes", private_app("notes", changed_env)), "ok");
  auto bounced = vm_->client->AppConverge(Within(10min), "");
  ASSERT_TRUE(bounced) << bounced.error().message();
  EXPECT_EQ(states(units), all_active);
  EXPECT_EQ(start_times(others), others_before);
  EXPECT_EQ(shell_says(read_note), changed_env);

  // A removed manifest stops its units, and its files go.
  ASSERT_EQ(shell_says("rm /var/lib/pelmor/.apps/x3.json && echo ok"), "ok");
  auto removed = vm_->client->AppConverge(Within(10min), "");
  ASSERT_TRUE(removed) << removed.error().message();
  // A stopped container's service may read "failed": conmon reports the container's end by the
  // signal that stopped it, as under podman's own units.
  EXPECT_THAT(states({"pelmor-x3-pod.service", "pelmor-x3-web.service"}),
              ::testing::MatchesRegex("inactive (inactive|failed)"));
  EXPECT_EQ(shell_says("ls /run/containers/systemd | grep -c x3"), "0");

  // The app back through a one-shot converge, while a rename and a verb's converge come at once:
  // the converges run in turn, and the table keeps both the app and the new name.
  ASSERT_EQ(install("x3", private_app("x3", "")), "ok");
  // Started from a subshell that ends at once, so that the console's shell reports no job.
  ASSERT_EQ(shell_says("rm -f /tmp/bg.rc; ( (PATH=/etc/pelmor/tools/bin "
                       "/usr/lib/pelmor/pelmor-guest-agent --converge >/tmp/bg.out 2>&1; echo $? "
                       "> /tmp/bg.rc) >/dev/null 2>&1 & ); echo started"),
            "started");
  ASSERT_TRUE(vm_->client->SetMDNSName(Within(kAnswer), "elsewhere"));
  auto beside = vm_->client->AppConverge(Within(10min), "");
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(shell_says("for i in $(seq 600); do [ -s /tmp/bg.rc ] && break; sleep 1; done; cat "
                       "/tmp/bg.rc",
                       11min),
            "0")
      << shell_says("tr '\\n' '|' < /tmp/bg.out");
  EXPECT_EQ(states(units), all_active);
  by_name.clear();
  for (const routes::App& app : read_routes().apps) by_name[app.name] = app;
  EXPECT_EQ(by_name.size(), apps.size());
  EXPECT_THAT(by_name["x3"].hosts, ::testing::Contains(::testing::HasSubstr("elsewhere")));
  EXPECT_THAT(by_name["notes"].hosts, ::testing::Contains(::testing::HasSubstr("elsewhere")));

  // A failover: everything stopped as the apps unit's stop does, then its converge under the
  // unit's PATH (the tools folder alone) brings every app up again.
  EXPECT_EQ(
      shell_says("/usr/lib/pelmor/pelmor-guest-agent --converge-stop 2>/dev/null; echo $?", 5min),
      "0");
  EXPECT_THAT(states(units), ::testing::MatchesRegex("((inactive|failed) )+(inactive|failed)"));
  EXPECT_EQ(
      shell_says("systemd-run --quiet --wait --collect -p "
                 "Environment=PATH=/etc/pelmor/tools/bin /etc/pelmor/tools/bin/pelmor-bin-exec "
                 "pelmor-guest-agent - --converge; echo $?",
                 10min),
      "0");
  EXPECT_EQ(states(units), all_active);
  EXPECT_EQ(health_becomes("notes", "healthy"), "healthy");

  // A file with a key quadlet does not know: the generator leaves it out at the reload and says
  // why in the kernel's log, where generators write.
  EXPECT_EQ(shell_says("printf '[Container]\\nImage=x\\nBogus=sh\\n' > "
                       "/run/containers/systemd/pelmor-bogus-web.container && systemctl "
                       "daemon-reload && echo $(systemctl cat pelmor-bogus-web.service >/dev/null "
                       "2>&1; echo $?) $(dmesg | grep -c 'quadlet-generator.*: converting "
                       "\"pelmor-bogus-web.container\": unsupported key .Bogus. in group "
                       ".Container.')"),
            "1 1")
      << shell_says("dmesg | grep quadlet | tr '\\n' '|'");
}

// The snapshot ring in the guest: a container start takes a member, quiesced after a clean stop
// and crash-consistent after a kill; the daemon's pass judges it healthy; a member is put back
// over the channel; the app's usage answers measuring, then measured; the inbound socket
// answers a stranger.
TEST_F(GuestImageTest, RingMembersAtContainerStartsJudgedRestoredAndMeasured) {
  std::unique_ptr<testing::OciRegistry> registry;
  ASSERT_NO_FATAL_FAILURE(StartRegistry(registry, "pelmor-test/unused", {"/bin/true"}));
  if (IsSkipped()) return;
  const std::string host = "10.0.2.2";
  vm_->dir.WriteFile("app/www/index.html", "from the image\n");
  auto web =
      registry->PublishPinned(Within(5min), vm_->dir.Path("app"), "pelmor-test/web", "1",
                              {"/bin/busybox", "httpd", "-f", "-p", "8080", "-h", "/www"}, host);
  ASSERT_TRUE(web) << web.error().message();

  ASSERT_NO_FATAL_FAILURE(Boot());
  testing::DebugShell shell(Spec().qmp_sock);
  ASSERT_NO_FATAL_FAILURE(UserNetworkUp(shell));
  auto shell_says = [&](const std::string& command, base::Duration within = 180s) {
    auto said = shell.Run(within, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    return said ? *said : std::string();
  };
  ASSERT_EQ(shell_says(AppVolumeAndRegistry(*registry)), "ok");
  const std::string manifest = fmt::format(
      R"({{"name":"notes","version":"1","ports":[8080],"containers":[{{"name":"web",)"
      R"("image":"{}","mounts":[{{"tier":"data","dir":"www","path":"/www"}}],"primary":true,)"
      R"("port":8080,"healthPath":"/"}}]}})",
      *web);
  const std::string area = "/var/lib/pelmor/data/notes";
  ASSERT_TRUE(vm_->client->AppProvision(Within(kAnswer), "notes", area, {"data/www"}, manifest));
  ASSERT_EQ(shell_says("echo first > " + area + "/www/index.html && echo ok"), "ok");

  // The members of notes with the trigger, once there are `count` of them.
  auto members = [&](size_t count) {
    std::vector<manifest::SnapshotEntry> listed;
    const auto deadline = std::chrono::steady_clock::now() + 3min;
    while (std::chrono::steady_clock::now() < deadline) {
      // A loaded machine's TCG guest can take minutes over a listing while podman starts.
      auto said = vm_->client->Members(Within(3min), "notes");
      if (!said) {
        ADD_FAILURE() << said.error().message() << "\n"
                      << shell_says(
                             "journalctl -b --no-pager -u pelmor-guest-agent | tail -n 30 "
                             "| tr '\\n' '|'; dmesg | grep -i -c 'out of memory'");
        break;
      }
      listed = *said;
      if (listed.size() >= count) break;
      std::this_thread::sleep_for(1s);
    }
    return listed;
  };
  auto first = vm_->client->AppConverge(Within(15min), "");
  ASSERT_TRUE(first) << first.error().message();
  std::vector<manifest::SnapshotEntry> ring = members(1);
  ASSERT_EQ(ring.size(), 1u) << shell_says("journalctl -b --no-pager | grep app-starting | tail");
  EXPECT_EQ(ring[0].meta.trigger, "start");
  EXPECT_EQ(ring[0].meta.consistency, "quiesced");  // the provision left the volume flushed
  const std::string start_member = ring[0].member;

  // The daemon's pass judges the start once the app answers healthy.
  std::string health;
  for (auto deadline = std::chrono::steady_clock::now() + 3min;
       std::chrono::steady_clock::now() < deadline && health != "healthy";) {
    auto listed = vm_->client->Members(Within(kAnswer), "notes");
    if (listed && !listed->empty()) health = listed->front().meta.health;
    if (health != "healthy") std::this_thread::sleep_for(2s);
  }
  EXPECT_EQ(health, "healthy");

  // A stop, then a start: "quiesced" exactly when systemd calls the stop a success (a busybox
  // httpd as the container's first process ignores SIGTERM and is killed at the stop's time-out,
  // which systemd reads as a failure). A kill, then a start: crash.
  const std::string result = shell_says(
      "systemctl stop pelmor-notes-web.service; systemctl show -p Result --value "
      "pelmor-notes-web.service; systemctl start pelmor-notes-web.service",
      5min);
  ring = members(2);
  ASSERT_GE(ring.size(), 2u);
  EXPECT_EQ(ring.back().meta.consistency, result == "success" ? "quiesced" : "crash") << result;
  EXPECT_EQ(shell_says("systemctl kill --signal=KILL pelmor-notes-web.service; "
                       "while systemctl is-active -q pelmor-notes-web.service; do sleep 0.2; done; "
                       "systemctl reset-failed pelmor-notes-web.service; systemctl start "
                       "pelmor-notes-web.service && echo ok",
                       5min),
            "ok");
  // The start before the kill may still be pending (not judged yet): the new start then takes
  // its place instead of adding to the ring, so wait for a newer newest member, not for more.
  const std::string before_kill = ring.back().member;
  for (auto deadline = std::chrono::steady_clock::now() + 3min;
       std::chrono::steady_clock::now() < deadline && ring.back().member == before_kill;) {
    std::this_thread::sleep_for(1s);
    ring = members(1);
    ASSERT_FALSE(ring.empty());
  }
  EXPECT_NE(ring.back().member, before_kill);
  EXPECT_EQ(ring.back().meta.consistency, "crash")
      << ring.back().member << "\n"
      << shell_says(
             "journalctl -b --no-pager -o short-precise -u pelmor-notes-web.service | "
             "grep -E 'app-st|Main process|Failed|Consumed|Start|Stop|result' | tail -n 40");

  // Put the first start member back over the channel, swept of one file.
  EXPECT_EQ(shell_says("systemctl stop pelmor-notes-web.service && echo changed > " + area +
                       "/www/index.html && echo ok"),
            "ok");
  auto restored = vm_->client->Restore(Within(kAnswer), area, start_member, {"www/extra"});
  EXPECT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(shell_says("echo $(cat " + area + "/www/index.html) $(ls -d " + area +
                       ".* 2>/dev/null | wc -l)"),
            "first 0");

  // Usage: the first request starts the walk; a later one has its figures.
  auto usage = vm_->client->Usage(Within(kAnswer), "notes");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_TRUE(usage->measuring);
  bool measured = false;
  for (auto deadline = std::chrono::steady_clock::now() + 3min;
       std::chrono::steady_clock::now() < deadline && !measured;) {
    auto later = vm_->client->Usage(Within(kAnswer), "notes");
    measured = later && later->data && later->data->measured;
    if (!measured) std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(measured);

  // The inbound socket answers a caller it does not know.
  EXPECT_EQ(shell_says("echo '{\"verb\":\"app.starting\",\"token\":\"nobody\"}' | socat -t 60 - "
                       "UNIX-CONNECT:/run/pelmor/agent.sock"),
            "{\"error\":\"unknown caller\"}");
}

// A night of backups restored for real: an app's ring member backed up to the host's REST store
// with the guest's restic, its data changed, the night restored into the ring over the channel,
// reinstated, and the old data read back in the app's container.
TEST_F(GuestImageTest, BackupNightRestoredIntoTheRingAndReadBackInTheContainer) {
  std::unique_ptr<testing::OciRegistry> registry;
  ASSERT_NO_FATAL_FAILURE(StartRegistry(registry, "pelmor-test/unused", {"/bin/true"}));
  if (IsSkipped()) return;
  const std::string host = testing::kGuestRegistryHost;
  vm_->dir.WriteFile("app/www/index.html", "from the image\n");
  auto web =
      registry->PublishPinned(Within(5min), vm_->dir.Path("app"), "pelmor-test/web", "1",
                              {"/bin/busybox", "httpd", "-f", "-p", "8080", "-h", "/www"}, host);
  ASSERT_TRUE(web) << web.error().message();
  auto store = testing::RestStore::Start(vm_->netns);
  ASSERT_TRUE(store) << store.error().message();
  const std::string repository = (*store)->URL(host);

  ASSERT_NO_FATAL_FAILURE(Boot());
  testing::DebugShell shell(Spec().qmp_sock);
  ASSERT_NO_FATAL_FAILURE(UserNetworkUp(shell));
  auto shell_says = [&](const std::string& command, base::Duration within = 180s) {
    auto said = shell.Run(within, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    return said ? *said : std::string();
  };
  ASSERT_EQ(shell_says(AppVolumeAndRegistry(*registry)), "ok");
  const std::string manifest = fmt::format(
      R"({{"name":"notes","version":"1","ports":[8080],"containers":[{{"name":"web",)"
      R"("image":"{}","mounts":[{{"tier":"data","dir":"www","path":"/www"}}],"primary":true,)"
      R"("port":8080,"healthPath":"/"}}]}})",
      *web);
  const std::string area = "/var/lib/pelmor/data/notes";
  ASSERT_TRUE(vm_->client->AppProvision(Within(kAnswer), "notes", area, {"data/www"}, manifest));
  ASSERT_EQ(shell_says("echo 'the night before' > " + area + "/www/index.html && echo ok"), "ok");
  // The container's start takes the ring member that the night backs up.
  auto converged = vm_->client->AppConverge(Within(15min), "");
  ASSERT_TRUE(converged) << converged.error().message();
  std::vector<manifest::SnapshotEntry> ring;
  for (auto deadline = std::chrono::steady_clock::now() + 3min;
       std::chrono::steady_clock::now() < deadline && ring.empty();) {
    auto listed = vm_->client->Members(Within(3min), "notes");
    ASSERT_TRUE(listed) << listed.error().message();
    ring = *listed;
    if (ring.empty()) std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(ring.size(), 1u);

  auto started = vm_->client->DataBackup(Within(kAnswer), repository, "flock-1", {});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(*started);
  std::optional<guestagent::BackupReport> report;
  for (auto deadline = std::chrono::steady_clock::now() + 10min;
       std::chrono::steady_clock::now() < deadline && !report;) {
    auto state = vm_->client->DataBackupResult(Within(kAnswer));
    ASSERT_TRUE(state) << state.error().message();
    report = state->report;
    if (!report) std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(report) << "the backup did not finish";
  EXPECT_EQ(report->error, "");
  ASSERT_FALSE(report->snapshot.empty());
  EXPECT_THAT(report->apps, ::testing::ElementsAre("notes"));

  // The data changes after the night.
  const std::string read_page = "podman exec pelmor-notes-web /bin/busybox cat /www/index.html";
  EXPECT_EQ(shell_says("echo 'the morning after' > " + area + "/www/index.html && " + read_page),
            "the morning after");

  // The night into the ring beside the start member, then reinstated with the app stopped.
  auto member = vm_->client->DataBackupRestore(Within(10min), repository, "latest", "notes");
  ASSERT_TRUE(member) << member.error().message() << "\n"
                      << shell_says(
                             "journalctl -b --no-pager -u pelmor-guest-agent | tail -n 20 "
                             "| tr '\\n' '|'");
  EXPECT_THAT(*member, ::testing::HasSubstr("notes-from-backup-"));
  auto after = vm_->client->Members(Within(3min), "notes");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->size(), 2u);
  EXPECT_EQ(shell_says("systemctl stop pelmor-notes-web.service && echo stopped", 5min), "stopped");
  auto reinstated = vm_->client->Restore(Within(kAnswer), area, *member, {});
  ASSERT_TRUE(reinstated) << reinstated.error().message();
  EXPECT_EQ(shell_says("systemctl start pelmor-notes-web.service && " + read_page, 5min),
            "the night before");
}

}  // namespace
}  // namespace pelmor
