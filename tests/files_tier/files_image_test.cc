// The files tier on the guest system image, booted through the host's launch code under TCG: the
// Files app's container (a stand-in from the local registry, given the view at /srv as a slave
// mount) sees the hourly versions the daemon's tick takes and prunes, and the areas of apps
// installed and uninstalled, all without a restart; the daemon and a `--converge` one-shot
// refreshing the view at once leave each bind mounted once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/guestagent/client.h"
#include "agent/guestagent/paths.h"
#include "agent/guestfirmware/conn.h"
#include "agent/host/app_kinds.h"
#include "agent/host/config.h"
#include "agent/host/dispatch.h"
#include "agent/host/guest_client.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/thick_disk.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/tz/layouts.h"
#include "base/tz/location.h"
#include "shared/manifest/snapshot.h"
#include "shared/nodestorage/spec.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/guest_image.h"
#include "testing/platform/tcg_guest_spec.h"
#include "testing/probe_notifier.h"
#include "testing/registry/oci_registry.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using base::Context;
using guestagent::internal::LastElement;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kStateDiskBytes = int64_t{128} << 20;
constexpr int64_t kBootMemoryMB = 1024;
// Where the guest reaches the registry: QEMU's user network's host address is the loopback of
// the namespace QEMU runs in.
constexpr char kRegistryHost[] = "10.0.2.2";
constexpr char kView[] = "/run/pelmor/files-view";
constexpr char kVersions[] = "/var/lib/pelmor/files/.snapshots";
constexpr char kAgent[] = "/usr/lib/pelmor/pelmor-guest-agent";
// The one-shot's environment as pelmor-apps.service gives it.
constexpr char kOneShotEnv[] = "env PATH=/etc/pelmor/tools/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The Files container's own name, as the rendered unit gives it.
constexpr char kFilesContainer[] = "pelmor-files-web";

// "2026-12-27 Sun 12.05": a version's folder as the household reads it in a UTC guest.
std::string VersionFolder(const std::string& member) {
  const auto name = manifest::ParseSnapshotMember(member);
  EXPECT_TRUE(name) << member;
  if (!name) return "";
  const tz::CivilTime t = tz::UTC().At(name->at);
  return fmt::format("{:04}-{:02}-{:02} {} {:02}.{:02}", t.year, t.month, t.day,
                     tz::WeekdayAbbreviation(t.weekday), t.hour, t.minute);
}

class FilesImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    skip_ = testing::GuestImageMissing();
    for (const char* tool : {"docker-registry", "buildah", "curl"}) {
      if (skip_.empty() && !base::LookPath(tool)) {
        skip_ = fmt::format("{} is not installed (see scripts/packages)", tool);
      }
    }
    if (!skip_.empty()) return;
    auto image = testing::BuildGuestImage(PELMOR_GUEST_AGENT_BINARY, testing::kChainStandIns,
                                          {PELMOR_QUADLET_GENERATOR_BINARY});
    if (!image) {
      setup_error_ = image.error().message();
      return;
    }
    image_ = image->path;
  }

  void SetUp() override {
    if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    netns_ = fmt::format("pelmor-fi-{}", getpid());
    auto qemu = testing::QemuInNamespace(netns_, dir_.path());
    ASSERT_TRUE(qemu) << qemu.error().message();
    auto opened = platform::CgroupUnitRunner::Open(fmt::format("pelmor-files-image-{}", getpid()));
    ASSERT_TRUE(opened) << opened.error().message();
    units_ = std::move(*opened);
    std::filesystem::create_directories(dir_.Path("disks"));
    ASSERT_TRUE(platform::AllocateThick(dir_.Path("disks/state.raw"), kStateDiskBytes));
  }

  void TearDown() override {
    talker_ = {};
    client_.reset();
    if (units_ != nullptr) {
      units_->UnitKill(std::string(platform::kGuestUnit));
      (void)units_->UnitStop(std::string(platform::kGuestUnit));
      if (HasFailure()) {
        std::cerr << "console:\n"
                  << base::ReadFile(dir_.Path("log/serial.log")).value_or("") << "\n";
      }
      ::rmdir(units_->root().c_str());
    }
    registry_.reset();
    if (!netns_.empty()) (void)base::Run(Context::Background(), {"ip", "netns", "del", netns_});
  }

  platform::QEMUSpec Spec() const {
    platform::QEMUSpec s =
        testing::TcgGuestSpec(dir_.path(), dir_.Path("qemu"), image_, kBootMemoryMB);
    s.max_memory_mb = kBootMemoryMB + 1024;
    testing::OnTestTap(s);
    return s;
  }

  Context Within(base::Duration within) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), within);
    cancels_.push_back(cancel);
    return ctx;
  }

  // Launches the image, waits for the agent's first answered hello and keeps asking it something
  // every ten seconds, as the host's loop does, so that its deadman never reads a silent host.
  void Boot() {
    base::Result<std::unique_ptr<guestagent::Client>> greeted = LaunchAndGreet();
    // Now and then the guest's kernel oopses under TCG while it patches its own code on two
    // vCPUs at once (an emulator fault): boot it once more; a second crash fails.
    if (!greeted && KernelCrashed()) {
      fmt::print("files image: the guest's kernel crashed while booting under TCG; again\n");
      units_->UnitKill(std::string(platform::kGuestUnit));
      (void)platform::RemoveUnit(*units_, platform::kGuestUnit);
      std::filesystem::remove(Spec().serial_log);
      greeted = LaunchAndGreet();
    }
    ASSERT_TRUE(greeted) << greeted.error().message();
    client_ = std::make_shared<host::GuestClient>(std::move(*greeted));
    talker_ = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      while (!stop.stop_requested()) {
        auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
        (void)client_->Cluster(ctx, "r0");
        cancel();
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, 10s, [] { return false; });
      }
    });
  }

  base::Result<std::unique_ptr<guestagent::Client>> LaunchAndGreet() {
    auto guest = platform::Launch(Within(2min), *units_, Spec());
    if (!guest) return base::Fail(guest.error());
    auto client = guestagent::Client::Dial(Within(60s), Spec().control_sock);
    if (!client) return base::Fail(client.error());
    base::Result<guestagent::Hello> hello = base::Fail(base::Error("no attempt"));
    for (auto deadline = std::chrono::steady_clock::now() + 10min;
         std::chrono::steady_clock::now() < deadline;) {
      hello = (*client)->Handshake(Within(5s));
      if (hello || hello.error().Is(guestfirmware::kErrChannelDown)) break;
    }
    if (!hello) return base::Fail(hello.error());
    return std::move(*client);
  }

  bool KernelCrashed() const {
    const std::string console = base::ReadFile(Spec().serial_log).value_or("");
    return console.find("Oops:") != std::string::npos ||
           console.find("Kernel panic") != std::string::npos;
  }

  std::string Shell(const std::string& command, base::Duration within = 180s) {
    auto said = shell_->Run(within, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    std::string text = said.value_or("");
    std::erase(text, '\r');
    return text;
  }

  api::DirectiveOutcome Ask(const std::string& kind, const std::string& payload) {
    api::DirectiveOutcome o =
        dsp_.dispatch(Within(40min), cfg_, {"t", kind, payload}, host::Origin::kLocal, client_);
    fmt::print("files image: {} {} -> {}: {}\n", kind, payload, o.state, o.detail);
    return o;
  }

  void Install(const std::string& app) {
    api::DirectiveOutcome o = Ask("app-install", app);
    ASSERT_EQ(o.state, api::kStateDone)
        << o.detail << "\n"
        << base::Join(logs_.Lines(), "\n") << "\n"
        << Shell(fmt::format("podman ps -a; journalctl --no-pager -n 80 -u 'pelmor-{}*'", app));
  }

  // A manifest whose one container runs `image` on `port` with `mounts` (JSON array members).
  static std::string Manifest(const std::string& app, const std::string& image, int port,
                              const std::string& mounts) {
    return fmt::format(
        R"({{"name":"{0}","version":"1","size":1000000,"installedSize":2000000,)"
        R"("minMemoryMB":64,"ports":[{2}],"containers":[{{"name":"web","image":"{1}",)"
        R"("mounts":[{3}],"primary":true,"port":{2},"healthPath":"/version"}}]}})",
        app, image, port, mounts);
  }

  // The registry with the two apps' images, the guest booted as a lone serving node with a btrfs
  // data volume under simple quotas, and the host's dispatcher for it. The folders the Files
  // app's adapter prepares stand made.
  void Serve() {
    auto started = testing::OciRegistry::Start(Within(10min), dir_.Path("registry"), netns_);
    ASSERT_TRUE(started) << started.error().message();
    registry_ = std::move(*started);
    std::filesystem::create_directories(dir_.Path("app/bin"));
    std::filesystem::create_directories(dir_.Path("app/www"));
    std::filesystem::copy_file("/bin/busybox", dir_.Path("app/bin/busybox"));
    // Each app publishes its own port on the guest.
    const std::map<std::string, int> ports{{"notes", 8080}, {"files", 8081}};
    for (const auto& [app, port] : ports) {
      auto ref = registry_->PublishPinned(
          Within(10min), dir_.Path("app"), "pelmor-test/" + app, "1",
          {"/bin/busybox", "sh", "-c",
           fmt::format("echo up > /www/version; exec /bin/busybox httpd -f -p {} -h /www", port)},
          kRegistryHost);
      ASSERT_TRUE(ref) << ref.error().message();
      refs_[app] = *ref;
    }
    catalog_["notes"] = Manifest("notes", refs_["notes"], ports.at("notes"),
                                 R"({"tier":"files","dir":"docs","path":"/docs"})");
    catalog_["files"] = Manifest("files", refs_["files"], ports.at("files"), "");

    ASSERT_NO_FATAL_FAILURE(Boot());
    shell_ = std::make_unique<testing::DebugShell>(Spec().qmp_sock);
    nodestorage::Spec lone;
    lone.tiers = std::vector<nodestorage::Tier>{
        {"data", "/dev/disk/by-id/virtio-pelmor-t1", "pelmorvol", "data", "meta", "off"}};
    lone.resource.name = "r0";
    lone.resource.device = "/dev/mapper/pelmorvol-data";
    lone.resource.max_peers = 1;
    ASSERT_EQ(
        Shell(
            fmt::format(
                "udevadm settle -t 60; dev=$(ip -o link | awk -F': ' '/52:54:00:12:34:56/ "
                "{{print $2}}'); ip addr add 10.0.2.15/24 dev $dev && ip link set $dev up && "
                "truncate -s 1G /run/pelmor-volume.img && mkfs.btrfs -q -f /run/pelmor-volume.img "
                ">/dev/null 2>&1 && mkdir -p /var/lib/pelmor && mount -o loop "
                "/run/pelmor-volume.img /var/lib/pelmor && btrfs quota enable --simple "
                "/var/lib/pelmor && mkdir -p /var/lib/pelmor/data/.snapshots "
                "/etc/containers/registries.conf.d {} /run/pelmor/files && printf "
                "'[[registry]]\\nlocation = \"{}:{}\"\\ninsecure = true\\n' > "
                "/etc/containers/registries.conf.d/pelmor-test.conf && echo 10.213.77 > "
                "/run/pelmor/pod.subnet && echo {} | base64 -d > {} && systemctl start "
                "pelmor-chain.target && echo ok",
                kView, kRegistryHost, registry_->port(),
                base::kBase64Std.Encode(nodestorage::Marshal(lone).value()),
                nodestorage::kSpecPath),
            10min),
        "ok");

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
    cfg_.manifest_source = [this](const Context&,
                                  std::string_view app) -> base::Result<std::string> {
      auto found = catalog_.find(std::string(app));
      if (found == catalog_.end()) return base::Fail(base::Error("no such app in the catalog"));
      return found->second;
    };
  }

  // The daemon's tick, started over the control channel and waited for: its report.
  guestagent::FilesTickReport Tick() {
    auto begun = client_->client().FilesTick(Within(60s));
    EXPECT_TRUE(begun) << begun.error().message();
    for (auto deadline = std::chrono::steady_clock::now() + 10min;
         std::chrono::steady_clock::now() < deadline;) {
      auto state = client_->client().FilesTickResult(Within(60s));
      EXPECT_TRUE(state) << state.error().message();
      if (!state) break;
      if (state->report) {
        fmt::print("files image: tick {}\n", base::EncodeJson(*state->report).value_or(""));
        return *state->report;
      }
      std::this_thread::sleep_for(1s);  // a poll interval, not an ordering
    }
    ADD_FAILURE() << "the tick never reported";
    return {};
  }

  // The directories the Files container sees under /srv, and what it reads in each file.
  std::string Seen() {
    return Shell(fmt::format(
        "podman exec {} /bin/busybox sh -c 'cd /srv && /bin/busybox find . -mindepth 1 | "
        "/bin/busybox sort | while read -r p; do if [ -f \"$p\" ]; then echo \"$p: $(cat "
        "\"$p\")\"; else echo \"$p\"; fi; done'",
        kFilesContainer));
  }

  // The view's mount points in the guest's mount table, each as often as it is mounted.
  std::vector<std::string> Mounts() {
    std::vector<std::string> points = base::SplitLines(
        Shell(fmt::format("awk '$5 ~ \"^{}/\" {{print $5}}' /proc/self/mountinfo | sort", kView)));
    for (std::string& p : points) {
      p = guestagent::internal::UnescapeMountPath(p.substr(std::string(kView).size() + 1));
    }
    return points;
  }

  // The container's identity and start: the same across the test means it never restarted.
  std::string FilesContainerStart() {
    return Shell(fmt::format("podman inspect -f '{{{{.Id}}}} {{{{.State.StartedAt}}}}' {}",
                             kFilesContainer));
  }

  static inline std::string skip_, setup_error_, image_;
  testing::TempDir dir_;
  std::string netns_;
  std::unique_ptr<platform::CgroupUnitRunner> units_;
  std::unique_ptr<testing::OciRegistry> registry_;
  std::shared_ptr<host::GuestClient> client_;
  std::jthread talker_;
  std::unique_ptr<testing::DebugShell> shell_;
  std::vector<base::CancelFunc> cancels_;
  std::map<std::string, std::string> refs_;     // app -> pinned image
  std::map<std::string, std::string> catalog_;  // app -> manifest
  testing::LogCapture logs_;
  testing::ProbeNotifier alerts_;
  host::Dispatcher dsp_ = host::coreDispatcher(&alerts_, logs_.log());
  host::Config cfg_;
};

TEST_F(FilesImageTest, TheFilesContainerSeesVersionsComeAndGoAndTwoRefreshesAgree) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(Install("notes"));
  ASSERT_EQ(Shell("echo first > /var/lib/pelmor/files/notes/docs/photo && sync && echo ok"), "ok");
  // A version of a month ago (the age rule drops it at the next version taken), planted as the
  // pass would have taken it.
  const std::string old_member = LastElement(manifest::SnapshotMember(
      "notes", "clock",
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 800h)));
  ASSERT_EQ(Shell(fmt::format("mkdir -p {0} && btrfs -q subvolume snapshot -r "
                              "/var/lib/pelmor/files/notes {0}/{1} && echo '{{\"app\":\"notes\","
                              "\"trigger\":\"clock\"}}' > {0}/{1}.json && echo ok",
                              kVersions, old_member)),
            "ok");
  // The Files app's install converges, which shows the area and the old version.
  ASSERT_NO_FATAL_FAILURE(Install("files"));
  const std::string started = FilesContainerStart();
  const std::string old_folder = "Notes/Versions/" + VersionFolder(old_member);
  EXPECT_EQ(Seen(), fmt::format("./Notes\n./Notes/Versions\n./{0}\n./{0}/docs\n./{0}/docs/photo: "
                                "first\n./Notes/docs\n./Notes/docs/photo: first",
                                old_folder));

  // The tick takes the hour's version and prunes the old one; the container sees both at once.
  guestagent::FilesTickReport report = Tick();
  ASSERT_EQ(report.taken.size(), 1u);
  EXPECT_THAT(report.pruned, ElementsAre(std::string(kVersions) + "/" + old_member));
  EXPECT_THAT(report.errors, IsEmpty());
  const std::string new_folder = "Notes/Versions/" + VersionFolder(LastElement(report.taken[0]));
  ASSERT_EQ(Shell("echo second > /var/lib/pelmor/files/notes/docs/photo && echo ok"), "ok");
  EXPECT_EQ(Seen(), fmt::format("./Notes\n./Notes/Versions\n./{0}\n./{0}/docs\n./{0}/docs/photo: "
                                "first\n./Notes/docs\n./Notes/docs/photo: second",
                                new_folder));
  EXPECT_EQ(Shell(fmt::format("podman exec {} /bin/busybox touch '/srv/{}/docs/x' 2>/dev/null "
                              "&& echo written || echo refused",
                              kFilesContainer, new_folder)),
            "refused")
      << "a version is read-only in the view";
  // In byte order, as sort(1) gives them: "Versions" before "docs".
  const std::vector<std::string> wanted{new_folder + "/docs", "Notes/docs"};
  EXPECT_EQ(Mounts(), wanted);

  // Every bind gone from under both, then the daemon's tick and a converge one-shot refresh at
  // once: each bind is back exactly once, and the container sees the tree as before.
  const std::string before = Seen();
  ASSERT_EQ(
      Shell(fmt::format("awk '$5 ~ \"^{}/\" {{print $5}}' /proc/self/mountinfo | sort -r | "
                        "sed 's/\\\\040/ /g' | while read -r m; do umount -l \"$m\"; done; echo ok",
                        kView)),
      "ok");
  EXPECT_EQ(Mounts(), std::vector<std::string>{});
  ASSERT_EQ(Shell(fmt::format("(for i in 1 2 3; do {} {} --converge >/tmp/converge.$i.log 2>&1 & "
                              "done); echo ok",
                              kOneShotEnv, kAgent)),
            "ok");
  report = Tick();
  EXPECT_THAT(report.errors, IsEmpty());
  ASSERT_EQ(Shell("while pgrep -f 'pelmor-guest-agent --converge' >/dev/null; do sleep 0.2; "
                  "done; grep -ih 'files view' /tmp/converge.*.log; echo ok",
                  10min),
            "ok");
  EXPECT_EQ(Mounts(), wanted);
  EXPECT_EQ(Seen(), before);

  // The uninstall refreshes the view: the app's folder leaves it, its files kept as a copy in
  // the versions' folder.
  api::DirectiveOutcome o = Ask("app-uninstall", "notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_EQ(Seen(), "");
  EXPECT_EQ(Mounts(), std::vector<std::string>{});
  EXPECT_THAT(base::SplitLines(Shell(fmt::format("ls {}", kVersions))),
              Contains(::testing::HasSubstr("notes-uninstall-")));
  EXPECT_EQ(FilesContainerStart(), started) << "the Files container restarted";
}

}  // namespace
}  // namespace pelmor
