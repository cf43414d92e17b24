/*
 * Boots the guest image under QEMU in a per-test network namespace and drives it through a
 * dispatcher in the test's own process. BuildImage leaves its result in suite-wide statics, which
 * SetUp checks before it makes the namespace, unit tree and state disk. A test calls StartRegistry
 * before BootServing, because the guest's setup script contains the registry's port. BootServing
 * then fills shell_, client_ and cfg_, on which Shell, Ask and Install depend.
 */
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "agent/guestfirmware/conn.h"
#include "agent/host/apps/app_kinds.h"
#include "agent/platform/thick_disk.h"
#include "base/base64.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/tz/location.h"
#include "shared/nodestorage/spec.h"
#include "testing/host/app_image_fixture.h"
#include "testing/peer.h"
#include "testing/platform/guest_image.h"
#include "testing/platform/tcg_guest_spec.h"

namespace pelmor::testing {

using namespace std::chrono_literals;
using base::Context;

namespace {

constexpr int64_t kStateDiskBytes = int64_t{128} << 20;
constexpr int64_t kBootMemoryMB = 1024;

}  // namespace

void AppImageTest::BuildImage(const std::string& guest_agent) {
  // Line buffering shows each progress line as it is printed, even into a pipe, during waits that
  // can last minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  skip_ = GuestImageMissing();
  for (const char* tool : {"docker-registry", "buildah", "curl"}) {
    // The first missing requirement is the one reported: once skip_ is set, no further tool is
    // looked up.
    if (skip_.empty() && !base::LookPath(tool)) {
      skip_ = fmt::format("{} is not installed (see scripts/packages)", tool);
    }
  }
  if (!skip_.empty()) return;
  auto image = BuildGuestImage(guest_agent, kChainStandIns);
  if (!image) {
    // Kept instead of asserted here, so that each test's SetUp fails with the build's message.
    setup_error_ = image.error().message();
    return;
  }
  image_ = image->path;
}

void AppImageTest::SetUp() {
  if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  // The process id keeps overlapping runs with the same tag from sharing a namespace or, below, a
  // unit tree.
  netns_ = fmt::format("pelmor-{}-{}", tag_, getpid());
  auto qemu = QemuInNamespace(netns_, dir_.path());
  ASSERT_TRUE(qemu) << qemu.error().message();
  auto opened = platform::CgroupUnitRunner::Open(fmt::format("pelmor-{}-{}", tag_, getpid()));
  ASSERT_TRUE(opened) << opened.error().message();
  units_ = std::move(*opened);
  std::filesystem::create_directories(dir_.Path("disks"));
  ASSERT_TRUE(platform::AllocateThick(dir_.Path("disks/state.raw"), kStateDiskBytes));
}

void AppImageTest::TearDown() {
  // Assigning an empty jthread requests a stop and joins. This must precede the reset of client_,
  // which the loop dereferences; the join waits at worst for the Cluster call in progress.
  talker_ = {};
  client_.reset();
  // TearDown also runs after a SetUp that skipped or failed early, when units_ is still null.
  if (units_ != nullptr) {
    units_->UnitKill(std::string(platform::kGuestUnit));
    (void)units_->UnitStop(std::string(platform::kGuestUnit));
    if (HasFailure()) {
      std::cerr << "console:\n" << base::ReadFile(dir_.Path("log/serial.log")).value_or("") << "\n";
    }
    ::rmdir(units_->root().c_str());
  }
  registry_.reset();
  // Deleted last, after the guest and the registry that use it; the name is still empty when SetUp
  // skipped.
  if (!netns_.empty()) (void)base::Run(Context::Background(), {"ip", "netns", "del", netns_});
}

// Rebuilt from the same inputs at each call, so the socket and log paths taken from it later match
// those the guest was launched with.
platform::QEMUSpec AppImageTest::Spec() const {
  platform::QEMUSpec s = TcgGuestSpec(dir_.path(), dir_.Path("qemu"), image_, kBootMemoryMB);
  // Boot memory of 1024 MB plus 1024 gives a ceiling of 2048 MB.
  s.max_memory_mb = kBootMemoryMB + 1024;
  OnTestTap(s);
  return s;
}

Context AppImageTest::Within(base::Duration within) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), within);
  cancels_.push_back(cancel);
  return ctx;
}

// Launches the image, waits for the agent's first answered hello and keeps asking it something
// every ten seconds, as the host's loop does, so that its deadman never reads a silent host.
void AppImageTest::Boot() {
  base::Result<std::unique_ptr<guestagent::Client>> greeted = LaunchAndGreet();
  // Now and then the guest's kernel oopses under TCG while it patches its own code on two
  // vCPUs at once (an emulator fault): boot it once more; a second crash fails.
  if (!greeted && KernelCrashed()) {
    fmt::print("{}: the guest's kernel crashed while booting under TCG; again\n", tag_);
    // The retry launches under the same unit name, so the crashed guest's unit is killed and
    // removed first.
    units_->UnitKill(std::string(platform::kGuestUnit));
    (void)platform::RemoveUnit(*units_, platform::kGuestUnit);
    // Without this, the first crash's text could be taken for the second boot's.
    std::filesystem::remove(Spec().serial_log);
    greeted = LaunchAndGreet();
  }
  ASSERT_TRUE(greeted) << greeted.error().message();
  client_ = std::make_shared<host::GuestClient>(std::move(*greeted));
  // Started only after client_ is set, since the thread uses it at once and without a lock.
  talker_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
      (void)client_->Cluster(ctx, "r0");
      cancel();
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so this sleeps the full ten seconds despite spurious
      // wake-ups, while a stop request ends it immediately.
      wake.wait_for(lock, stop, 10s, [] { return false; });
    }
  });
}

base::Result<std::unique_ptr<guestagent::Client>> AppImageTest::LaunchAndGreet() {
  auto guest = platform::Launch(Within(2min), *units_, Spec());
  if (!guest) return base::Fail(guest.error());
  auto client = guestagent::Client::Dial(Within(60s), Spec().control_sock);
  if (!client) return base::Fail(client.error());
  base::Result<guestagent::Hello> hello = base::Fail(base::Error("no attempt"));
  // Each handshake gets 5 s within about 10 minutes overall. Errors are taken as a guest still
  // booting, except a channel that is down, which ends the loop early and lets Boot look for a
  // kernel crash.
  for (auto deadline = std::chrono::steady_clock::now() + 10min;
       std::chrono::steady_clock::now() < deadline;) {
    hello = (*client)->Handshake(Within(5s));
    if (hello || hello.error().Is(guestfirmware::kErrChannelDown)) break;
  }
  if (!hello) return base::Fail(hello.error());
  return std::move(*client);
}

bool AppImageTest::KernelCrashed() const {
  // A log that cannot be read counts as no crash, so Boot then reports the launch error without a
  // retry.
  const std::string console = base::ReadFile(Spec().serial_log).value_or("");
  return console.find("Oops:") != std::string::npos ||
         console.find("Kernel panic") != std::string::npos;
}

std::string AppImageTest::Shell(const std::string& command, base::Duration within) {
  return shell_->Text(within, command);
}

api::DirectiveOutcome AppImageTest::Ask(const std::string& kind, const std::string& payload) {
  api::DirectiveOutcome o =
      dsp_.dispatch(Within(40min), cfg_, {"t", kind, payload}, host::Origin::kLocal, client_);
  fmt::print("{}: {} {} -> {}: {}\n", tag_, kind, payload, o.state, o.detail);
  return o;
}

void AppImageTest::Install(const std::string& app) {
  api::DirectiveOutcome o = Ask("app-install", app);
  // The streamed operands are evaluated only when the assertion fails, so a successful install
  // runs no diagnostic command in the guest.
  ASSERT_EQ(o.state, api::kStateDone)
      << o.detail << "\n"
      << base::Join(logs_.Lines(), "\n") << "\n"
      << Shell(fmt::format("podman ps -a; journalctl --no-pager -n 80 -u 'pelmor-{}*'", app));
}

void AppImageTest::StartRegistry() {
  auto started = OciRegistry::Start(Within(10min), dir_.Path("registry"), netns_);
  ASSERT_TRUE(started) << started.error().message();
  registry_ = std::move(*started);
}

void AppImageTest::BootServing() {
  // A failed ASSERT inside Boot returns from Boot alone; this wrapper stops BootServing too,
  // before it uses a guest that is not there.
  ASSERT_NO_FATAL_FAILURE(Boot());
  shell_ = std::make_unique<DebugShell>(Spec().qmp_sock);
  // The storage spec travels as base64 inside the shell command, so its bytes need no quoting; the
  // guest decodes it into kSpecPath.
  nodestorage::Spec lone;
  lone.tiers = std::vector<nodestorage::Tier>{
      {"data", "/dev/disk/by-id/virtio-pelmor-t1", "pelmorvol", "data", "meta", "off"}};
  lone.resource.name = "r0";
  lone.resource.device = "/dev/mapper/pelmorvol-data";
  lone.resource.max_peers = 1;
  // Steps are chained with &&, so "ok" appears only if they succeed, and mkfs is silenced to keep
  // the output exactly that. An interface that is not found leaves $dev empty and fails the first
  // ip command. The volume is mounted before quotas and directories are made on it, and the chain
  // starts last, once its spec and the registry entry are written.
  ASSERT_EQ(
      Shell(
          fmt::format(
              "udevadm settle -t 60; dev=$(ip -o link | awk -F': ' '/52:54:00:12:34:56/ "
              "{{print $2}}'); ip addr add 10.0.2.15/24 dev $dev && ip link set $dev up && "
              "truncate -s 1G /run/pelmor-volume.img && mkfs.btrfs -q -f /run/pelmor-volume.img "
              ">/dev/null 2>&1 && mkdir -p /var/lib/pelmor && mount -o loop "
              "/run/pelmor-volume.img /var/lib/pelmor && btrfs quota enable --simple "
              "/var/lib/pelmor && mkdir -p /var/lib/pelmor/data/.snapshots "
              "/etc/containers/registries.conf.d /run/pelmor/files-view /run/pelmor/files && "
              "printf '[[registry]]\\nlocation = \"{}:{}\"\\ninsecure = true\\n' > "
              "/etc/containers/registries.conf.d/pelmor-test.conf && echo 10.213.77 > "
              "/run/pelmor/pod.subnet && echo {} | base64 -d > {} && systemctl start "
              "pelmor-chain.target && echo ok",
              kGuestRegistryHost, registry_->port(),
              base::kBase64Std.Encode(nodestorage::Marshal(lone).value()), nodestorage::kSpecPath),
          10min),
      "ok");

  // Must happen before Install, whose "app-install" directive is dispatched through dsp_.
  host::registerAppKinds(dsp_);
  cfg_.app_cache = dir_.Path("state/apps");
  cfg_.flock_name = "home";
  cfg_.node = "pc1";
  cfg_.resource.name = "r0";
  cfg_.memory_mb = kBootMemoryMB;
  cfg_.qmp_sock = Spec().qmp_sock;
  cfg_.state_disk = Spec().state_disk;
  cfg_.readiness_settle = 1s;
  cfg_.zone = tz::UTC();
  // Reads catalog_ at each call, so a test may still add or change manifests after BootServing.
  cfg_.manifest_source = [this](const Context&, std::string_view app) -> base::Result<std::string> {
    auto found = catalog_.find(std::string(app));
    if (found == catalog_.end()) return base::Fail(base::Error("no such app in the catalog"));
    return found->second;
  };
}

}  // namespace pelmor::testing
