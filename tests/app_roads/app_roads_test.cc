// The host's app roads end to end: the guest system image as a lone serving node, booted through
// the host's launch code under TCG, its images pulled from a local registry; every app directive
// goes through the host's dispatcher and its client over the real control channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/apps/apps.h"
#include "agent/guestagent/client.h"
#include "agent/guestfirmware/conn.h"
#include "agent/host/app_kinds.h"
#include "agent/host/config.h"
#include "agent/host/dispatch.h"
#include "agent/host/guest_client.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/guest.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/thick_disk.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/tz/location.h"
#include "shared/manifest/manifest.h"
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
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kStateDiskBytes = int64_t{128} << 20;
constexpr int64_t kBootMemoryMB = 1024;
// Where the guest reaches the registry: QEMU's user network's host address is the loopback of
// the namespace QEMU runs in.
constexpr char kRegistryHost[] = "10.0.2.2";

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class AppRoadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures as they come, in a long run
    skip_ = testing::GuestImageMissing();
    for (const char* tool : {"docker-registry", "buildah", "curl"}) {
      if (skip_.empty() && !base::LookPath(tool)) {
        skip_ = fmt::format("{} is not installed (see scripts/packages)", tool);
      }
    }
    if (!skip_.empty()) return;
    // The serving chain's members stand in, so that the chain target (a lone node's "serving")
    // comes up; our generator makes the apps' services.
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
    netns_ = fmt::format("pelmor-ar-{}", getpid());
    auto qemu = testing::QemuInNamespace(netns_, dir_.path());
    ASSERT_TRUE(qemu) << qemu.error().message();
    auto opened = platform::CgroupUnitRunner::Open(fmt::format("pelmor-app-roads-{}", getpid()));
    ASSERT_TRUE(opened) << opened.error().message();
    units_ = std::move(*opened);
    std::filesystem::create_directories(dir_.Path("disks"));
    ASSERT_TRUE(platform::AllocateThick(dir_.Path("disks/state.raw"), kStateDiskBytes));
  }

  void TearDown() override {
    talker_ = {};  // asks to stop and joins
    client_.reset();
    if (units_ != nullptr) {
      units_->UnitKill(std::string(platform::kGuestUnit));
      (void)units_->UnitStop(std::string(platform::kGuestUnit));
      if (HasFailure()) {
        std::cerr << "console:\n"
                  << base::ReadFile(dir_.Path("log/serial.log")).value_or("") << "\nqemu:\n"
                  << base::ReadFile(dir_.Path("log/qemu.log")).value_or("") << "\n";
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

  // Launches the image and waits for the agent's first answered hello.
  void Boot() {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 2min);
    auto guest = platform::Launch(ctx, *units_, Spec());
    cancel();
    ASSERT_TRUE(guest) << guest.error().message();
    auto client = guestagent::Client::Dial(Within(60s), Spec().control_sock);
    ASSERT_TRUE(client) << client.error().message();
    base::Result<guestagent::Hello> hello = base::Fail(base::Error("no attempt"));
    const auto deadline = std::chrono::steady_clock::now() + 10min;
    while (std::chrono::steady_clock::now() < deadline) {
      hello = (*client)->Handshake(Within(5s));
      if (hello || hello.error().Is(guestfirmware::kErrChannelDown)) break;
    }
    ASSERT_TRUE(hello) << hello.error().message();
    client_ = std::make_shared<host::GuestClient>(std::move(*client));
    KeepTalking();
  }

  // The host agent's loop asks the guest something every second. Without that, a long spell in
  // the console (a pull) reads to the guest's deadman as a silent host, and it reboots.
  void KeepTalking() {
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

  Context Within(base::Duration within) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), within);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::string Shell(const std::string& command, base::Duration within = 180s) {
    auto said = shell_->Run(within, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    std::string text = said.value_or("");
    std::erase(text, '\r');
    return text;
  }

  api::DirectiveOutcome Ask(const std::string& kind, const std::string& payload) {
    const auto started = std::chrono::steady_clock::now();
    step_started_ = started;
    api::DirectiveOutcome o =
        dsp_.dispatch(Within(40min), cfg_, {"t", kind, payload}, host::Origin::kLocal, slot());
    fmt::print("app roads: {} {} -> {} in {} ms: {}\n", kind, payload, o.state,
               Millis(std::chrono::steady_clock::now() - started), o.detail);
    return o;
  }
  std::shared_ptr<host::GuestReader> slot() const { return client_; }

  // The roads' log, kept and printed with the time since the directive began: where a step's
  // time goes.
  base::Logf Timed() {
    return base::Logf([this, keep = logs_.log()](std::string_view line) {
      keep("{}", line);
      fmt::print("  +{} ms {}\n", Millis(std::chrono::steady_clock::now() - step_started_), line);
    });
  }

  // The manifest of version `v`: busybox's httpd serving the app's data tier, which the
  // container marks with its version at start.
  std::string Manifest(const std::string& v, const std::string& health = "/version") const {
    return fmt::format(
        R"({{"name":"notes","version":"{}","size":4000000,"installedSize":8000000,)"
        R"("minMemoryMB":900,"ports":[8080],"containers":[{{"name":"web","image":"{}",)"
        R"("mounts":[{{"tier":"data","dir":"www","path":"/www"}},)"
        R"({{"tier":"cache","dir":"tmp","path":"/cache"}}],"primary":true,)"
        R"("port":8080,"healthPath":"{}"}}]}})",
        v, refs_.at(v), health);
  }

  // The app's data tier, as the container serves it.
  std::string Served(const std::string& file) {
    return Shell("cat /var/lib/pelmor/data/notes/www/" + file + " 2>/dev/null || echo none");
  }

  // The registry with the app's three versions, the guest booted and made a lone serving node
  // with a data volume, and the host's dispatcher and configuration for it.
  void Serve() {
    {
      auto ctx = Within(10min);
      auto started = testing::OciRegistry::Start(ctx, dir_.Path("registry"), netns_);
      ASSERT_TRUE(started) << started.error().message();
      registry_ = std::move(*started);
    }
    std::filesystem::create_directories(dir_.Path("app/bin"));
    std::filesystem::copy_file("/bin/busybox", dir_.Path("app/bin/busybox"));
    dir_.WriteFile("app/www/index.html", "from the image\n");
    for (const std::string v : {"1", "2", "3"}) {
      // Version 3 leaves a mark in the data that the rollback must take away again.
      const std::string mark = v == "3" ? "touch /www/v3-was-here; " : "";
      auto ref = registry_->PublishPinned(
          Within(10min), dir_.Path("app"), "pelmor-test/notes", v,
          {"/bin/busybox", "sh", "-c",
           fmt::format("echo {} > /www/version; {}exec /bin/busybox httpd -f -p 8080 -h /www", v,
                       mark)},
          kRegistryHost);
      ASSERT_TRUE(ref) << ref.error().message();
      refs_[v] = *ref;
    }

    ASSERT_NO_FATAL_FAILURE(Boot());
    shell_ = std::make_unique<testing::DebugShell>(Spec().qmp_sock);
    // The user network up, the registry known, a btrfs volume with simple quotas as the data
    // volume, and the node storage's record of a lone node: its chain target is its serving.
    nodestorage::Spec lone;
    lone.tiers = std::vector<nodestorage::Tier>{
        {"data", "/dev/disk/by-id/virtio-pelmor-t1", "pelmorvol", "data", "meta", "off"}};
    lone.resource.name = "r0";
    lone.resource.device = "/dev/mapper/pelmorvol-data";
    lone.resource.max_peers = 1;
    const std::string spec_text = nodestorage::Marshal(lone).value();
    ASSERT_EQ(
        Shell(
            fmt::format(
                "udevadm settle -t 60; dev=$(ip -o link | awk -F': ' '/52:54:00:12:34:56/ "
                "{{print $2}}'); ip addr add 10.0.2.15/24 dev $dev && ip link set $dev up && "
                "truncate -s 1G /run/pelmor-volume.img && mkfs.btrfs -q -f /run/pelmor-volume.img "
                ">/dev/null 2>&1 && mkdir -p /var/lib/pelmor && mount -o loop "
                "/run/pelmor-volume.img /var/lib/pelmor && btrfs quota enable --simple "
                "/var/lib/pelmor && mkdir -p /var/lib/pelmor/data/.snapshots "
                "/etc/containers/registries.conf.d /run/pelmor && printf '[[registry]]\\nlocation "
                "= \"{}:{}\"\\ninsecure = true\\n' > "
                "/etc/containers/registries.conf.d/pelmor-test.conf && echo 10.213.77 > "
                "/run/pelmor/pod.subnet && echo {} | base64 -d > {} && systemctl start "
                "pelmor-chain.target && echo ok",
                kRegistryHost, registry_->port(), base::kBase64Std.Encode(spec_text),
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
    cfg_.manifest_source = [this](const Context&, std::string_view) -> base::Result<std::string> {
      return catalog_;
    };
  }

  // Whether the app answers for `file` at its pod's address, as the guest's health probe sees it.
  bool Answers(const std::string& file) {
    auto ok = client_->AppHealth(Within(60s), "http://10.213.77.2:8080/" + file);
    EXPECT_TRUE(ok) << ok.error().message();
    return ok.value_or(false);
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
  std::map<std::string, std::string> refs_;  // version -> pinned image
  testing::LogCapture logs_;
  testing::ProbeNotifier alerts_;
  std::chrono::steady_clock::time_point step_started_ = std::chrono::steady_clock::now();
  host::Dispatcher dsp_ = host::coreDispatcher(&alerts_, Timed());
  host::Config cfg_;
  std::string catalog_;  // the manifest the catalog offers now
};

TEST_F(AppRoadsTest, InstallUpdateRollBackRestoreUninstallAndInstallAgain) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  platform::Guest machine({}, Spec().qmp_sock, {}, nullptr);
  const int64_t memory_before = machine.MemoryMB(Within(60s)).value_or(0);
  auto room_before = client_->StorageFree(Within(60s));
  ASSERT_TRUE(room_before) << room_before.error().message();

  // v1: installed, serving, cached; the machine grew for it: memory by a 512 MB block over QMP
  // (900 MB for the app and the system's share exceed the 1024 MB it booted with), the state
  // disk's file, the block device and the guest's file system for the image store's headroom.
  catalog_ = Manifest("1");
  api::DirectiveOutcome o = Ask("app-install", "notes");
  ASSERT_EQ(o.state, api::kStateDone) << o.detail << "\n" << base::Join(logs_.Lines(), "\n");
  EXPECT_EQ(o.detail, apps::Reach(manifest::Parse(catalog_)->manifest, "home"));
  const std::string cached = dir_.Path("state/apps/notes.json");
  EXPECT_EQ(base::ReadFile(cached).value_or(""), catalog_);
  struct stat st {};
  ASSERT_EQ(stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.Path("state/apps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Served("version"), "1");
  EXPECT_EQ(machine.MemoryMB(Within(60s)).value_or(0), memory_before + 512);
  EXPECT_GT(std::filesystem::file_size(Spec().state_disk), uint64_t(kStateDiskBytes));
  auto room_after = client_->StorageFree(Within(60s));
  ASSERT_TRUE(room_after) << room_after.error().message();
  EXPECT_GT(room_after->total, room_before->total);
  fmt::print("app roads: memory {} -> {} MB; state disk {} -> {} bytes; store {} -> {} free\n",
             memory_before, machine.MemoryMB(Within(60s)).value_or(0), kStateDiskBytes,
             std::filesystem::file_size(Spec().state_disk), room_before->free, room_after->free);
  Shell("echo written under 1 > /var/lib/pelmor/data/notes/www/note && sync && echo ok");

  // v2: an update, with its rollback point pinning v1 in the app's history.
  catalog_ = Manifest("2");
  o = Ask("app-install", "notes");
  ASSERT_EQ(o.state, api::kStateDone) << o.detail << "\n" << base::Join(logs_.Lines(), "\n");
  EXPECT_EQ(Served("version"), "2");
  EXPECT_EQ(Served("note"), "written under 1");
  o = Ask("app-members", "notes");
  ASSERT_EQ(o.state, api::kStateDone) << o.detail;
  auto members = base::DecodeJson<std::vector<manifest::SnapshotEntry>>(o.detail);
  ASSERT_TRUE(members) << members.error().message();
  std::string v1_point;
  for (const manifest::SnapshotEntry& e : *members) {
    auto pinned = manifest::Parse(e.meta.manifest);
    if (e.meta.trigger == manifest::kTriggerAppUpdateBefore && pinned &&
        pinned->manifest.version == "1") {
      v1_point = e.member;
    }
  }
  ASSERT_FALSE(v1_point.empty()) << o.detail;
  Shell("echo written under 2 > /var/lib/pelmor/data/notes/www/note && sync && echo ok");

  // v3 never answers healthy: rolled back to v2 with v2's data, and the household told.
  catalog_ = Manifest("3", "/never-there");
  o = Ask("app-install", "notes");
  EXPECT_EQ(o.state, api::kStateRolledBack) << o.detail << "\n" << base::Join(logs_.Lines(), "\n");
  EXPECT_EQ(Served("version"), "2");
  EXPECT_EQ(Served("note"), "written under 2");
  EXPECT_EQ(Served("v3-was-here"), "none");
  EXPECT_TRUE(Answers("note"));
  EXPECT_FALSE(Answers("v3-was-here"));
  EXPECT_EQ(base::ReadFile(cached).value_or(""), Manifest("2"));
  std::vector<notify::Alert> raised = alerts_.Got();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].key, "upgrade-rolled-back:app-update");
  EXPECT_THAT(raised[0].body, StartsWith("notes: app update to 3 failed and rolled back \u2014 "));

  // v1's rollback point: data and code back.
  o = Ask("app-restore", v1_point);
  EXPECT_EQ(o.state, api::kStateDone) << o.detail << "\n" << base::Join(logs_.Lines(), "\n");
  EXPECT_THAT(o.detail, StartsWith("undone back to "));
  EXPECT_THAT(o.detail, HasSubstr("code too (2 -> 1)"));
  EXPECT_EQ(Served("version"), "1");
  EXPECT_EQ(Served("note"), "written under 1");

  // Uninstalled with its data kept; installed again from the kept copy, as it was.
  o = Ask("app-uninstall", "notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_THAT(o.detail, StartsWith("notes is uninstalled; its data is kept until "));
  EXPECT_FALSE(std::filesystem::exists(cached));
  EXPECT_EQ(Shell("podman ps -q | wc -l"), "0");
  o = Ask("app-install", "notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail << "\n" << base::Join(logs_.Lines(), "\n");
  EXPECT_THAT(o.detail, StartsWith("installed again as it was when uninstalled, at "));
  EXPECT_THAT(o.detail, ::testing::EndsWith(", installed at 1"));
  EXPECT_EQ(Served("note"), "written under 1");

  // The cache emptied (the app starts again), then its use of space measured.
  EXPECT_EQ(Shell("mkdir -p /var/lib/pelmor/cache/notes/tmp && touch "
                  "/var/lib/pelmor/cache/notes/tmp/junk && echo ok"),
            "ok");
  o = Ask("app-cache-empty", "notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_EQ(o.detail, "notes's cache is empty; it is starting again");
  EXPECT_EQ(Shell("ls /var/lib/pelmor/cache/notes/tmp/junk 2>/dev/null || echo gone"), "gone");
  EXPECT_EQ(Served("note"), "written under 1");
  bool measured = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5min;
       !measured && std::chrono::steady_clock::now() < deadline;) {
    o = Ask("app-usage", "notes");
    ASSERT_EQ(o.state, api::kStateDone) << o.detail;
    auto usage = base::DecodeJson<dashboard::AppUsage>(o.detail);
    ASSERT_TRUE(usage) << usage.error().message();
    measured = usage->data && usage->data->measured;
    if (!measured) std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(measured);
  // A payload that is no app's name reaches no guest verb.
  for (const char* kind : {"app-install", "app-members", "app-usage"}) {
    EXPECT_EQ(Ask(kind, "../x").detail, "\"../x\" is not an app's name") << kind;
  }

  // "now": nothing kept, the image gone from the store.
  o = Ask("app-uninstall", "notes now");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_EQ(o.detail, "notes is uninstalled, and its data deleted");
  EXPECT_EQ(Served("note"), "none");
  EXPECT_EQ(Shell("podman image exists " + refs_.at("1") + "; echo $?"), "1");
}

// The benchmark: a plain pull and run of v1's image to its first answer, against the install of
// the same image, both from an image store without it, in the same guest. The figures go into the
// notes; nothing here is timed against a bound (a TCG guest on a shared machine).
TEST_F(AppRoadsTest, InstallTimedAgainstAPlainPullAndRun) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The plain run answers on the guest's own network, read through the shell's own TCP (the
  // guest has no HTTP client); its wait is bounded at ten minutes.
  const std::string pull_and_run = Shell(
      fmt::format("s=$(date +%s%N); podman pull -q {0} >/dev/null && podman run -d --name "
                  "pelmor-bench --network host {0} >/dev/null && for i in $(seq 6000); do (exec "
                  "3<>/dev/tcp/127.0.0.1/8080 && printf 'GET /index.html HTTP/1.0\\r\\n\\r\\n' "
                  ">&3 && grep -q 'from the image' <&3) 2>/dev/null && break; sleep 0.1; done; "
                  "e=$(date +%s%N); echo $i; podman rm -f pelmor-bench >/dev/null 2>&1; podman rmi "
                  "-f {0} >/dev/null 2>&1; echo $(( (e - s) / 1000000 ))",
                  refs_.at("1")),
      15min);
  const std::vector<std::string> said = base::SplitLines(pull_and_run);
  ASSERT_EQ(said.size(), 2u) << pull_and_run;
  EXPECT_NE(said[0], "6000") << "the plain run never answered";
  auto plain = base::ParseInt64(said[1]);
  ASSERT_TRUE(plain) << pull_and_run;
  EXPECT_EQ(Shell("podman image exists " + refs_.at("1") + "; echo $?"), "1");

  catalog_ = Manifest("1");
  const auto started = std::chrono::steady_clock::now();
  api::DirectiveOutcome o = Ask("app-install", "notes");
  const int64_t install_ms = Millis(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_TRUE(Answers("version"));
  fmt::print(
      "app roads: install {} ms against podman pull + run to a first answer {} ms ({:.2f}x)\n",
      install_ms, *plain, double(install_ms) / double(*plain));
}

}  // namespace
}  // namespace pelmor
