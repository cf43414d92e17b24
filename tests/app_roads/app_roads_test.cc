// The host's app roads end to end: `pelmor-agent run` serving the guest system image as a lone
// node under TCG, every app directive sent to its admin socket and run on its lane, each app's
// manifest read from a signed catalog over HTTPS and its images pulled from a local registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/apps/apps.h"
#include "agent/platform/guest.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/api/directive.h"
#include "shared/dashboard/records.h"
#include "shared/manifest/index.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"
#include "testing/guestagent/channel_tap.h"
#include "testing/host/serving_fixture.h"
#include "testing/host/signed_catalog.h"
#include "testing/peer.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/tcg_guest_spec.h"
#include "testing/registry/oci_registry.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNode[] = "pelmor-node-apps01";
// The guest's pod pool: the app's pod answers at .2. The agent sends a pool with the guest's
// network set-up, which a node without a system link (this one) is not given: the test writes it.
constexpr char kPodPool[] = "10.213.77";
constexpr char kAppAddress[] = "10.213.77.2";

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void Put(std::vector<std::pair<std::string, std::string>>& env, const std::string& key,
         const std::string& value) {
  for (auto& [k, v] : env) {
    if (k == key) {
      v = value;
      return;
    }
  }
  env.emplace_back(key, value);
}

class AppRoadsTest : public testing::ServingFixture {
 protected:
  static void SetUpTestSuite() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures as they come, in a long run
    // Our generator makes the apps' services in the guest.
    PrepareImage(PELMOR_AGENT_BINARY, PELMOR_GUEST_AGENT_BINARY, {});
  }

  void SetUp() override {
    ServingFixture::SetUp();
    if (!NodeReady()) return;
    for (const char* tool : {"docker-registry", "buildah", "nginx", "openssl", "unshare"}) {
      if (!base::LookPath(tool)) {
        PELMOR_SKIP_WITHOUT_PEER(fmt::format("{} is not installed (see scripts/packages)", tool));
      }
    }
    netns_ = fmt::format("pelmor-ar-{}", getpid());
    auto qemu = testing::QemuInNamespace(
        netns_, dir_.path(), "",
        {"-netdev", "user,id=testnet,net=10.0.2.0/24,host=10.0.2.2", "-device",
         fmt::format("virtio-net-pci,romfile=,netdev=testnet,mac={}", testing::kGuestUserMac)});
    ASSERT_TRUE(qemu) << qemu.error().message();
    // The control channel through a relay that times every call: the guest's time per verb.
    auto tapped = testing::ChannelTap::WrapQemu(*qemu, dir_.path(), ControlSock());
    ASSERT_TRUE(tapped) << tapped.error().message();
    qemu_ = *tapped;
  }

  void TearDown() override {
    if (HasFailure() && shell_ != nullptr) {
      // A sanitizer's report ends the guest agent, and systemd starts it again: keep the report.
      auto said = shell_->Run(60s,
                              "journalctl --no-pager -o cat | grep -E -A40 'ERROR: "
                              "AddressSanitizer|runtime error' | head -n 120");
      std::cerr << "the guest agent's sanitizer reports:\n" << said.value_or("") << "\n";
    }
    agent_.reset();  // killed when still running
    tap_.reset();
    if (HasFailure()) {
      const std::string console =
          base::ReadFile(dir_.Path("data/log/guest-console.log")).value_or("");
      std::cerr << "guest console (its end):\n"
                << console.substr(console.size() > 20000 ? console.size() - 20000 : 0) << "\n";
    }
    ServingFixture::TearDown();
    registry_.reset();
    catalog_.reset();
    if (!netns_.empty()) (void)base::Run(Context::Background(), {"ip", "netns", "del", netns_});
  }

  std::string Shell(const std::string& command, base::Duration within = 180s) {
    return shell_->Text(within, command);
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

  // The catalog lists `v` of the app: its manifest beside the index, the index signed.
  void Offer(const std::string& v, const std::string& health = "/version") {
    const std::string m = Manifest(v, health);
    ASSERT_TRUE(catalog_->Offer(manifest::App{.name = "notes",
                                              .available = true,
                                              .version = v,
                                              .identity = "",
                                              .title = "Notes",
                                              .functionality = "keeps a few notes",
                                              .description = "Notes served from its data.",
                                              .icon = "",
                                              .homepage = "https://notes.example"},
                                m));
    offered_ = m;
  }

  // The app's data tier, as the container serves it.
  std::string Served(const std::string& file) {
    return Shell("cat /var/lib/pelmor/data/notes/www/" + file + " 2>/dev/null || echo none");
  }

  // What the app answers for `file` at its pod's address, read through the guest shell's TCP.
  std::string Answer(const std::string& file) {
    return Shell(fmt::format(
        "(exec 3<>/dev/tcp/{}/8080 && printf 'GET /{} HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3 | "
        "head -1) 2>/dev/null || echo unreachable",
        kAppAddress, file));
  }

  // Waits until the agent's loop has read the guest in time for a while: a channel that went down
  // (the guest slow while the test set it up) is back, no read has timed out for longer than the
  // channel's miss window (a minute), and the last ticks were short.
  bool Settled(base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    size_t misses = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = Log();
      if (const size_t now = testing::CountInLog(log, "deadline exceeded"); now != misses) {
        misses = now;
        quiet_since = std::chrono::steady_clock::now();
      }
      std::vector<int64_t> ticks;
      for (const std::string& line : base::SplitLines(log)) {
        const size_t at = line.find(" tick=");
        if (line.find(" status node=") == std::string::npos || at == std::string::npos) continue;
        auto ms = base::ParseInt64(line.substr(at + 6, line.size() - at - 8));
        if (ms) ticks.push_back(*ms);
      }
      const bool up = testing::CountInLog(log, "control channel down") ==
                      testing::CountInLog(log, "control channel reconnected");
      if (up && std::chrono::steady_clock::now() - quiet_since > 65s && ticks.size() >= 10 &&
          std::all_of(ticks.end() - 10, ticks.end(), [](int64_t ms) { return ms < 2000; })) {
        return true;
      }
      std::this_thread::sleep_for(1s);  // the log is a file: read again
    }
    return false;
  }

  // The guest's clock, so that its journal can be read from a step's start.
  std::string GuestNow() { return Shell("date +%s.%N"); }

  // A directive through the admin socket; its time, and the agent's log lines meanwhile, printed:
  // where the step's time goes.
  api::DirectiveOutcome Ask(const std::string& kind, const std::string& payload) {
    const size_t logged = Log().size();
    const auto started = std::chrono::steady_clock::now();
    api::DirectiveOutcome o = ServingFixture::Ask(kind, payload, 40min);
    last_ms_ = Millis(std::chrono::steady_clock::now() - started);
    fmt::print("app roads: {} {} -> {} in {} ms: {}\n", kind, payload, o.state, last_ms_, o.detail);
    fmt::print("  the guest's time per verb meanwhile (calls, total, longest):\n");
    for (const std::string& line : testing::TimePerVerb(tap_->Answered(), started)) {
      fmt::print("    {}\n", line);
    }
    const std::string log = Log();
    if (log.size() > logged) {
      for (const std::string& line : base::SplitLines(log.substr(logged))) {
        if (line.find(" status node=") == std::string::npos) fmt::print("  {}\n", line);
      }
    }
    return o;
  }

  // The guest's journal since `since` for the units and programs a change drives: the guest's
  // side of the step, to a microsecond.
  void PrintGuestSide(const std::string& what, const std::string& since) {
    fmt::print("app roads: the guest during {}:\n{}\n", what,
               Shell("journalctl --no-pager -o short-precise --since @" + since +
                         " | grep -E 'pelmor-guest-agent|notes|Reload|podman' | grep -v "
                         "'status node' | tail -n 60",
                     120s));
  }

  // The catalog on HTTPS, the registry with the app's three versions, `pelmor-agent run` serving
  // the guest as a lone node and converged, and the guest given the user network, the registry
  // and a btrfs volume with simple quotas as its data volume.
  void Serve() {
    auto catalog = testing::SignedCatalog::Start(dir_.Path("catalog"));
    ASSERT_TRUE(catalog) << catalog.error().message();
    catalog_ = std::move(*catalog);
    {
      auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10min);
      auto started = testing::OciRegistry::Start(ctx, dir_.Path("registry"), netns_);
      cancel();
      ASSERT_TRUE(started) << started.error().message();
      registry_ = std::move(*started);
    }
    std::filesystem::create_directories(dir_.Path("app/bin"));
    std::filesystem::copy_file("/bin/busybox", dir_.Path("app/bin/busybox"));
    dir_.WriteFile("app/www/index.html", "from the image\n");
    for (const std::string v : {"1", "2", "3"}) {
      // Version 3 leaves a mark in the data that the rollback must take away again. The shell
      // stays the container's first process and ends on SIGTERM, as an app's own server would:
      // a first process without a handler ignores it, and every stop would wait out podman's 10 s.
      const std::string mark = v == "3" ? "touch /www/v3-was-here; " : "";
      auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10min);
      auto ref = registry_->PublishPinned(
          ctx, dir_.Path("app"), "pelmor-test/notes", v,
          {"/bin/busybox", "sh", "-c",
           fmt::format("echo {} > /www/version; {}trap 'exit 0' TERM; /bin/busybox httpd -f -p "
                       "8080 -h /www & wait",
                       v, mark)},
          testing::kGuestRegistryHost);
      cancel();
      ASSERT_TRUE(ref) << ref.error().message();
      refs_[v] = *ref;
    }

    EnvVars env = ServingEnvFor(kNode, "home");
    Put(env, "QEMU", qemu_);
    Put(env, "CATALOG_URL", catalog_->IndexUrl());
    Put(env, "UPDATE_KEYRING", catalog_->Keyring());
    Put(env, "BRINGUP_BUDGET", "15m");
    // The loop at the product's own pace: at the serving tests' one second its reads (each one a
    // `drbdsetup` in the guest) took half the guest's time during an install and starved the
    // install's own verbs.
    Put(env, "STATUS_EVERY", "5s");
    Offer("1");  // listed from the start, as the maker's catalog would be
    tap_ = std::make_unique<testing::ChannelTap>(ControlSock(), 10min);
    // The agent trusts the catalog's certificate as this PC trusts the maker's: through the
    // system's bundle, here bound over in a mount namespace of the agent's own.
    agent_ = StartAgent(env, catalog_->TrustPrefix());
    ASSERT_TRUE(WaitFor(fmt::format("CONVERGED node={} role=anchor", kNode), 900s))
        << "no CONVERGED";
    shell_ = std::make_unique<testing::DebugShell>(QmpSock());
    ASSERT_EQ(
        Shell(fmt::format(
                  "udevadm settle -t 60; dev=$(ip -o link | awk -F': ' '/{}/ {{print $2}}'); ip "
                  "addr add 10.0.2.15/24 dev $dev && ip link set $dev up && truncate -s 1G "
                  "/run/pelmor-volume.img && mkfs.btrfs -q -f /run/pelmor-volume.img >/dev/null "
                  "2>&1 && mkdir -p /var/lib/pelmor && mount -o loop /run/pelmor-volume.img "
                  "/var/lib/pelmor && btrfs quota enable --simple /var/lib/pelmor && mkdir -p "
                  "/var/lib/pelmor/data/.snapshots /etc/containers/registries.conf.d && echo {} > "
                  "/run/pelmor/pod.subnet && printf "
                  "'[[registry]]\\nlocation = \"{}:{}\"\\ninsecure = true\\n' > "
                  "/etc/containers/registries.conf.d/pelmor-test.conf && echo ok",
                  testing::kGuestUserMac, kPodPool, testing::kGuestRegistryHost, registry_->port()),
              10min),
        "ok");
  }

  std::string Cached() const { return dir_.Path("data/state/apps/notes.json"); }
  // The image store's size and free bytes, as storage.free reads them.
  std::string Store() {
    return Shell("df -B1 --output=size,avail /var/lib/containers/storage | tail -1");
  }

  std::string qemu_, netns_, offered_;
  std::unique_ptr<testing::AgentProcess> agent_;
  std::unique_ptr<testing::ChannelTap> tap_;
  std::unique_ptr<testing::SignedCatalog> catalog_;
  std::unique_ptr<testing::OciRegistry> registry_;
  std::unique_ptr<testing::DebugShell> shell_;
  std::map<std::string, std::string> refs_;  // version -> pinned image
  int64_t last_ms_ = 0;
};

// One boot for everything: the benchmark first, while the image store has none of the app's
// images, then the roads in order.
TEST_F(AppRoadsTest, InstallUpdateRollBackRestoreUninstallAndInstallAgain) {
  ASSERT_NO_FATAL_FAILURE(Serve());

  // The image carries podman's pause image, so that the first pod does not build it: under the
  // name podman looks for, in the image's read-only store.
  const std::string pause =
      "podman images --format '{{.Repository}}:{{.Tag}} {{.ReadOnly}}' | grep podman-pause";
  EXPECT_THAT(Shell(pause), ::testing::MatchesRegex("localhost/podman-pause:[^ ]+ true"));

  // The benchmark: a plain pull and run of v1's image to its first answer, as a person would run
  // it by hand (its port published on podman's default network), then the install of the same
  // image, both from a store without it. The figures go into the notes; nothing is timed against
  // a bound (a TCG guest on a shared machine).
  const std::string pull_and_run = Shell(
      fmt::format("s=$(date +%s%N); podman pull -q {0} >/dev/null && podman run -d --name "
                  "pelmor-bench -p 8080:8080 {0} >/dev/null && for i in $(seq 6000); do (exec "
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
  // The set-up and the plain run load the guest enough that the loop's reads may time out and
  // the channel drop: the install starts with a guest that answers.
  ASSERT_TRUE(Settled(5min)) << "the agent's loop never read the guest in time again";

  // v1: installed, serving, cached; the machine grew for it: memory by a 512 MB block over QMP
  // (900 MB for the app and the system's share exceed the 1024 MB it booted with), the state
  // disk's file, the block device and the guest's file system for the image store's headroom.
  platform::Guest machine({}, QmpSock(), {}, nullptr);
  auto [mctx, mcancel] = base::WithTimeout(Context::Background(), 30min);
  const int64_t memory_before = machine.MemoryMB(mctx).value_or(0);
  const std::string store_before = Store();
  std::string since = GuestNow();
  api::DirectiveOutcome o = Ask("app-install", "notes");
  ASSERT_EQ(o.state, api::kStateDone) << o.detail;
  fmt::print(
      "app roads: install {} ms against podman pull + run to a first answer {} ms ({:.2f}x)\n",
      last_ms_, *plain, double(last_ms_) / double(*plain));
  PrintGuestSide("the install", since);
  // The pod's infra container came from the carried pause image: none was built beside it.
  EXPECT_THAT(Shell(pause), ::testing::MatchesRegex("localhost/podman-pause:[^ ]+ true"));
  EXPECT_EQ(o.detail, apps::Reach(manifest::Parse(offered_)->manifest, "home"));
  EXPECT_EQ(base::ReadFile(Cached()).value_or(""), offered_);
  struct stat st {};
  ASSERT_EQ(stat(Cached().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.Path("data/state/apps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Served("version"), "1");
  EXPECT_THAT(Answer("version"), EndsWith(" 200 OK"));
  EXPECT_EQ(machine.MemoryMB(mctx).value_or(0), memory_before + 512);
  EXPECT_GT(std::filesystem::file_size(dir_.Path("data/disks/state.raw")),
            uint64_t(testing::kServingStateDiskBytes));
  EXPECT_EQ(Count("state disk: grown from "), 1u);
  const std::string store_after = Store();
  EXPECT_NE(store_after, store_before);
  fmt::print(
      "app roads: memory {} -> {} MB; state disk {} -> {} bytes; store (size, free) {} -> {}\n",
      memory_before, machine.MemoryMB(mctx).value_or(0), testing::kServingStateDiskBytes,
      std::filesystem::file_size(dir_.Path("data/disks/state.raw")), store_before, store_after);
  Shell("echo written under 1 > /var/lib/pelmor/data/notes/www/note && sync && echo ok");

  // v2: an update, with its rollback point pinning v1 in the app's history.
  Offer("2");
  since = GuestNow();
  o = Ask("app-install", "notes");
  ASSERT_EQ(o.state, api::kStateDone) << o.detail;
  fmt::print("app roads: update {} ms\n", last_ms_);
  PrintGuestSide("the update", since);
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
  Offer("3", "/never-there");
  since = GuestNow();
  o = Ask("app-install", "notes");
  EXPECT_EQ(o.state, api::kStateRolledBack) << o.detail;
  fmt::print("app roads: failed update and its revert {} ms\n", last_ms_);
  PrintGuestSide("the failed update and its revert", since);
  EXPECT_EQ(Served("version"), "2");
  EXPECT_EQ(Served("note"), "written under 2");
  EXPECT_EQ(Served("v3-was-here"), "none");
  EXPECT_THAT(Answer("note"), EndsWith(" 200 OK"));
  EXPECT_THAT(Answer("v3-was-here"), EndsWith(" 404 Not Found"));
  EXPECT_EQ(base::ReadFile(Cached()).value_or(""), Manifest("2"));
  const std::string alerts = base::ReadFile(dir_.Path("data/state/alerts.json")).value_or("");
  EXPECT_THAT(alerts, HasSubstr("\"upgrade-rolled-back:app-update\""));
  EXPECT_THAT(alerts, HasSubstr("notes: app update to 3 failed and rolled back \u2014 "));

  // v1's rollback point: data and code back.
  o = Ask("app-restore", v1_point);
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_THAT(o.detail, StartsWith("undone back to "));
  EXPECT_THAT(o.detail, HasSubstr("code too (2 -> 1)"));
  EXPECT_EQ(Served("version"), "1");
  EXPECT_EQ(Served("note"), "written under 1");

  // Uninstalled with its data kept; installed again from the kept copy, as it was.
  o = Ask("app-uninstall", "notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_THAT(o.detail, StartsWith("notes is uninstalled; its data is kept until "));
  EXPECT_FALSE(std::filesystem::exists(Cached()));
  EXPECT_EQ(Shell("podman ps -q | wc -l"), "0");
  o = Ask("app-install", "notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_THAT(o.detail, StartsWith("installed again as it was when uninstalled, at "));
  EXPECT_THAT(o.detail, EndsWith(", installed at 1"));
  EXPECT_EQ(Served("note"), "written under 1");
  EXPECT_THAT(Answer("note"), EndsWith(" 200 OK"));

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
    if (!measured) std::this_thread::sleep_for(2s);  // the guest measures in its own time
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
  mcancel();

  // What one reload of systemd costs this guest (every generator runs), and one podman call.
  fmt::print("app roads: in the guest, daemon-reload {} ms, podman image exists {} ms\n",
             Shell("s=$(date +%s%N); systemctl daemon-reload; e=$(date +%s%N); echo $(( (e - s) / "
                   "1000000 ))"),
             Shell("s=$(date +%s%N); podman image exists x; e=$(date +%s%N); echo $(( (e - s) / "
                   "1000000 ))"));
}

}  // namespace
}  // namespace pelmor
