// The household's care pages end to end: `pelmor-agent run` serves the guest system image as a
// lone node under TCG, the guest agent's units start the real proxy and dashboard under systemd,
// and Chromium (playwright-core, image_browser.cjs) on a household device reaches the dashboard
// through the proxy by its local name. Every act the browser asks for is a directive over the
// real admin port (QEMU's virtio serial) to the agent's own handlers; what the pages show comes
// from the records the agent pushes into the guest. An app is offered by a signed catalog over
// HTTPS and its image pulled from a local registry; a backup goes over a private link to the
// agent's backup store. One boot carries every flow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/notify/alert.h"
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
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kNode[] = "pelmor-node-care01";
// The household link: the tap in the test's namespace (the device, at .1) and the guest's card
// on it, which the test numbers .2 from the guest's shell (a lone test node gets no address).
constexpr char kHouseholdMac[] = "52:54:00:f5:03:46";
constexpr char kDevice[] = "10.77.0.1/24";
constexpr char kGuest[] = "10.77.0.2";
// The pod pool the test gives the guest (a node without a system link is sent none).
constexpr char kPodPool[] = "10.213.77";
// The private link to the host: a third card on a tap that QEMU opens in the namespace and the
// test then moves beside the agent, where the backup store listens on the host's address and
// serves only the guest's. The link's subnet follows the test's process, so that two runs on one
// machine (two build trees, say) do not share the host's address: the store's port is fixed, and
// a guest would reach the other run's store, which holds another secret.
constexpr char kPrivateMac[] = "52:54:00:f5:03:47";
std::string PrivateLink(int host) {
  return fmt::format("10.79.{}.{}/24", 20 + getpid() % 200, host);
}
const std::string kHostLink = PrivateLink(1);
const std::string kGuestLink = PrivateLink(2);
// An alert no alerter of a lone test node resolves by itself.
constexpr char kAlertKey[] = "upgrade-rolled-back:app-update";
constexpr char kAlertTitle[] = "Pelmor: an app update was rolled back";

class DashboardImageTest : public testing::ServingFixture {
 protected:
  static void SetUpTestSuite() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each flow's time as it ends, in a long run
    // The proxy and the dashboard run for real; the storage members and the apps unit have no
    // volume to work on here and stand in.
    PrepareImage(
        PELMOR_AGENT_BINARY, PELMOR_GUEST_AGENT_BINARY,
        {PELMOR_DASHBOARD_BINARY, PELMOR_REVERSE_PROXY_BINARY},
        {"pelmor-node-storage.service", "pelmor-primary-storage.service", "pelmor-apps.service"});
  }

  void SetUp() override {
    ServingFixture::SetUp();
    if (!NodeReady()) return;
    for (const char* tool : {"node", "chromium", "ip", "docker-registry", "buildah", "nginx",
                             "openssl", "unshare", "restic"}) {
      if (!base::LookPath(tool)) {
        PELMOR_SKIP_WITHOUT_PEER(fmt::format("{} is not installed (see scripts/packages)", tool));
        return;
      }
    }
    // QEMU runs in the household's namespace: the guest's card on its tap is the household link
    // and the namespace itself is the household's device. The guest names its cards eth0, eth1,
    // ... in slot order: the user network first, as the launcher places it, so that the household
    // link is eth1, where the proxy answers mDNS, and the private link eth2.
    netns_ = fmt::format("pelmor-di-{}", getpid());
    private_tap_ = fmt::format("pbk{}", getpid());
    auto qemu = testing::QemuInNamespace(
        netns_, dir_.path(), kDevice,
        {"-netdev", "user,id=testnet,net=10.0.2.0/24,host=10.0.2.2", "-device",
         fmt::format("virtio-net-pci,romfile=,netdev=testnet,mac={}", testing::kGuestUserMac),
         "-netdev", "tap,id=household,ifname=ptap0,script=no,downscript=no", "-device",
         fmt::format("virtio-net-pci,romfile=,netdev=household,mac={}", kHouseholdMac), "-netdev",
         fmt::format("tap,id=private,ifname={},script=no,downscript=no", private_tap_), "-device",
         fmt::format("virtio-net-pci,romfile=,netdev=private,mac={}", kPrivateMac)});
    ASSERT_TRUE(qemu) << qemu.error().message();
    qemu_ = *qemu;
  }

  void TearDown() override {
    if (HasFailure() && shell_ != nullptr) {
      std::cerr << "the guest's dashboard and proxy:\n"
                << Shell(
                       "journalctl -b --no-pager -o cat -u pelmor-dashboard -u "
                       "pelmor-reverse-proxy | tail -n 60",
                       60s)
                << "\n";
    }
    shell_.reset();
    agent_.reset();  // killed when still running
    ServingFixture::TearDown();
    registry_.reset();
    catalog_.reset();
    if (!netns_.empty()) (void)base::Run(Context::Background(), {"ip", "netns", "del", netns_});
    // QEMU's own tap goes with QEMU; one left by a QEMU that did not end goes here.
    if (!private_tap_.empty()) {
      (void)base::Run(Context::Background(), {"ip", "link", "del", private_tap_});
    }
  }

  // A command in the guest's root shell; its output without the console's carriage returns.
  std::string Shell(const std::string& command, base::Duration within = 180s) {
    return shell_->Text(within, command);
  }

  // `command` again every second until its output is `want`, for at most `within`.
  std::string ShellUntil(const std::string& command, const std::string& want,
                         base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = Shell(command);
      if (said == want) break;
      std::this_thread::sleep_for(1s);  // systemd's state, polled through the console
    }
    return said;
  }

  // The host's alert store holds one open alert before the agent starts; the agent copies it
  // into the guest on its first tick.
  void PlaceAlert() {
    notify::Record alert;
    alert.key = kAlertKey;
    alert.kind = "open";
    alert.severity = "critical";
    alert.title = kAlertTitle;
    alert.body = "notes: app update to 3 failed and rolled back.";
    alert.at = base::OffsetTime{base::RealClock().Now() - 5min, 0};
    std::filesystem::create_directories(dir_.Path("data/state"));
    dir_.WriteFile("data/state/alerts.json", *base::EncodeJson(std::vector{alert}));
  }

  // The catalog offering "notes", busybox's httpd serving its data tier, from the registry.
  void OfferApp() {
    auto catalog = testing::SignedCatalog::Start(dir_.Path("catalog"));
    ASSERT_TRUE(catalog) << catalog.error().message();
    catalog_ = std::move(*catalog);
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10min);
    auto started = testing::OciRegistry::Start(ctx, dir_.Path("registry"), netns_);
    ASSERT_TRUE(started) << started.error().message();
    registry_ = std::move(*started);
    std::filesystem::create_directories(dir_.Path("app/bin"));
    std::filesystem::copy_file("/bin/busybox", dir_.Path("app/bin/busybox"));
    // The shell stays the container's first process and ends on SIGTERM, as an app's own server
    // would, so that a stop does not wait out podman's 10 s.
    auto ref = registry_->PublishPinned(
        ctx, dir_.Path("app"), "pelmor-test/notes", "1",
        {"/bin/busybox", "sh", "-c",
         "echo 1 > /www/version; trap 'exit 0' TERM; /bin/busybox httpd -f -p 8080 -h /www & "
         "wait"},
        testing::kGuestRegistryHost);
    cancel();
    ASSERT_TRUE(ref) << ref.error().message();
    const std::string manifest =
        fmt::format(R"({{"name":"notes","version":"1","size":4000000,"installedSize":8000000,)"
                    R"("minMemoryMB":64,"ports":[8080],"containers":[{{"name":"web","image":"{}",)"
                    R"("mounts":[{{"tier":"data","dir":"www","path":"/www"}}],"primary":true,)"
                    R"("port":8080,"healthPath":"/version"}}]}})",
                    *ref);
    ASSERT_TRUE(catalog_->Offer(manifest::App{.name = "notes",
                                              .available = true,
                                              .version = "1",
                                              .identity = {},
                                              .title = "Notes",
                                              .functionality = "keeps a few notes",
                                              .description = "Notes served from its data.",
                                              .icon = "",
                                              .homepage = "https://notes.example"},
                                manifest));
  }

  // `pelmor-agent run` serving the guest, converged; the guest given the user network, the
  // registry and a btrfs volume with simple quotas as its data volume; the household link
  // numbered; the proxy and the dashboard active.
  void Serve() {
    PlaceAlert();
    ASSERT_NO_FATAL_FAILURE(OfferApp());
    EnvVars env = ServingEnvFor(kNode, "home");
    env.emplace_back("QEMU", qemu_);
    env.emplace_back("BRINGUP_BUDGET", "15m");
    env.emplace_back("UPDATE_KEYRING", catalog_->Keyring());
    env.emplace_back("SYSTEM_HOST_CIDR", kHostLink);
    env.emplace_back("SYSTEM_CIDR", kGuestLink);
    for (auto& [key, value] : env) {
      if (key == "CATALOG_URL") value = catalog_->IndexUrl();
      // The loop at the product's own pace: at the serving tests' one second its reads kept a
      // TCG guest on a loaded machine from answering within the snapshot's limit, and three
      // such misses in a minute take the channel down in the middle of the install.
      if (key == "STATUS_EVERY") value = "5s";
    }
    agent_ = StartAgent(env, catalog_->TrustPrefix());
    ASSERT_TRUE(WaitFor(fmt::format("CONVERGED node={} role=anchor", kNode), 900s))
        << "no CONVERGED";
    shell_ = std::make_unique<testing::DebugShell>(QmpSock());
    ASSERT_NO_FATAL_FAILURE(LinkPrivately());
    // The chain started the proxy and the dashboard on a guest not yet set up: both stop until
    // the volume is under the dashboard's state and the household card has its name.
    ASSERT_EQ(Shell("systemctl stop pelmor-dashboard pelmor-reverse-proxy; echo stopped"),
              "stopped");
    ASSERT_EQ(
        Shell(fmt::format(
                  "udevadm settle -t 60; dev=$(ip -o link | awk -F': ' '/{}/ {{print $2}}'); ip "
                  "addr add 10.0.2.15/24 dev $dev && ip link set $dev up && truncate -s 1G "
                  "/run/pelmor-volume.img && mkfs.btrfs -q -f "
                  "/run/pelmor-volume.img >/dev/null 2>&1 && mkdir -p /var/lib/pelmor && mount -o "
                  "loop /run/pelmor-volume.img /var/lib/pelmor && btrfs quota enable --simple "
                  "/var/lib/pelmor && mkdir -p /var/lib/pelmor/data/.snapshots "
                  "/etc/containers/registries.conf.d && echo {} > /run/pelmor/pod.subnet && printf "
                  "'[[registry]]\\nlocation = \"{}:{}\"\\ninsecure = true\\n' > "
                  "/etc/containers/registries.conf.d/pelmor-test.conf && echo ok",
                  testing::kGuestUserMac, kPodPool, testing::kGuestRegistryHost, registry_->port()),
              10min),
        "ok");
    // The household card under the name the proxy answers mDNS on (the proxy ends without one).
    // The units give each program 10 s to say it is ready, which a sanitizer build in a TCG guest
    // on a loaded machine may miss: here they get two minutes.
    ASSERT_EQ(Shell(fmt::format(
                  "dev=$(ip -o link | awk -F': ' '/{}/ {{print $2}}'); [ \"$dev\" = eth1 ] && ip "
                  "addr add {}/24 dev eth1 && ip link set eth1 up && for u in pelmor-reverse-proxy "
                  "pelmor-dashboard; do mkdir -p "
                  "/run/systemd/system/$u.service.d && printf '[Service]\\nTimeoutStartSec=120\\n' "
                  "> /run/systemd/system/$u.service.d/slow-guest.conf; done && systemctl "
                  "daemon-reload && systemctl reset-failed pelmor-reverse-proxy pelmor-dashboard; "
                  "systemctl start --no-block pelmor-dashboard && echo up",
                  kHouseholdMac, kGuest)),
              "up");
    EXPECT_EQ(ShellUntil("systemctl is-active pelmor-reverse-proxy pelmor-dashboard | sort -u",
                         "active", 300s),
              "active")
        << Shell("systemctl status --no-pager -n 20 pelmor-reverse-proxy pelmor-dashboard");
  }

  // The private link: QEMU's tap moved beside the agent and given the host's address, the
  // guest's card numbered from its shell (a lone node's link set-up numbers none).
  void LinkPrivately() {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "-n", netns_, "link", "set", private_tap_, "netns",
                                   std::to_string(getpid())},
          {"ip", "addr", "add", kHostLink, "dev", private_tap_},
          {"ip", "link", "set", private_tap_, "up"}}) {
      auto done = base::RunChecked(Context::Background(), argv);
      ASSERT_TRUE(done) << done.error().message();
    }
    ASSERT_EQ(Shell(fmt::format("dev=$(ip -o link | awk -F': ' '/{}/ {{print $2}}'); ip link set "
                                "$dev name priv0 && ip addr add {} dev priv0 && ip link set priv0 "
                                "up && echo linked",
                                kPrivateMac, kGuestLink)),
              "linked");
  }

  // A sign-in code from the agent's own "dashboard" directive, handed to the guest.
  std::string SignInCode() {
    api::DirectiveOutcome o = Ask("dashboard", R"({"name":"Ann"})", 2min);
    EXPECT_EQ(o.state, api::kStateDone) << o.detail;
    const size_t at = o.detail.rfind("code=");
    EXPECT_NE(at, std::string::npos) << o.detail;
    return at == std::string::npos ? "" : o.detail.substr(at + 5);
  }

  // A step of the browser script on the household's device, the dashboard at its local name
  // resolved to the guest; its output and time printed.
  base::RunResult Browse(const std::string& step, const std::string& code = "") {
    base::RunOptions options;
    options.env = {{"PLAYWRIGHT", PELMOR_DASHBOARD_WEB_DIR "/node_modules/playwright-core"},
                   {"CHROMIUM", *base::LookPath("chromium")},
                   {"DASHBOARD", "http://pelmor.local"},
                   {"GUEST", kGuest},
                   {"STEP", step},
                   {"CODE", code},
                   {"ALERT", kAlertKey},
                   {"ALERT_TITLE", kAlertTitle},
                   {"PROFILES", dir_.Path("profiles")},
                   {"HOME", dir_.path()}};
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30min);
    base::RunResult run = base::Run(ctx,
                                    {"ip", "netns", "exec", netns_, "node",
                                     PELMOR_SOURCE_DIR "/tests/dashboard_image/image_browser.cjs"},
                                    options);
    cancel();
    fmt::print(
        "dashboard image: browser step {} took {} s\n{}", step,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count(),
        run.output);
    EXPECT_TRUE(run.ok()) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("FAIL")));
    EXPECT_THAT(run.output, HasSubstr("ok: no content security violation or script error"));
    return run;
  }

  std::string qemu_, netns_, private_tap_;
  std::unique_ptr<testing::AgentProcess> agent_;
  std::unique_ptr<testing::DebugShell> shell_;
  std::unique_ptr<testing::SignedCatalog> catalog_;
  std::unique_ptr<testing::OciRegistry> registry_;
};

TEST_F(DashboardImageTest, CareFlowsInChromiumThroughTheProxyAndTheAdminPort) {
  if (IsSkipped()) return;
  const auto booted = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Serve());
  fmt::print(
      "dashboard image: served and converged in {} s\n",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - booted)
          .count());
  // The alert reached the guest's copy before the browser looks for it.
  EXPECT_EQ(
      ShellUntil(fmt::format("grep -c '{}' /run/pelmor/alerts/alerts.json", kAlertKey), "1", 120s),
      "1");

  const std::string code = SignInCode();
  ASSERT_FALSE(code.empty());
  base::RunResult run = Browse("first", code);
  for (const char* step : {"ok: signed in through the proxy", "ok: the alert needs attention",
                           "ok: the alert is dismissed and gone after the wait",
                           "ok: the chooser offers the catalog's app",
                           "ok: the install's progress is shown until the app runs"}) {
    EXPECT_THAT(run.output, HasSubstr(step));
  }

  // The dismissal is the host's: its own store marked the alert, and the port carried it.
  auto kept = base::DecodeJson<std::vector<notify::Record>>(
      base::ReadFile(dir_.Path("data/state/alerts.json")).value_or("[]"));
  ASSERT_TRUE(kept) << kept.error().message();
  bool dismissed = false;
  for (const notify::Record& r : *kept)
    dismissed = dismissed || (r.key == kAlertKey && r.dismissed);
  EXPECT_TRUE(dismissed) << base::ReadFile(dir_.Path("data/state/alerts.json")).value_or("");
  EXPECT_EQ(Count("admin port: directive kind=alert-dismiss submitted by the guest's dashboard"),
            1u);

  // The install was the host's app road: the app runs from the pulled image. The home page shows
  // it running once the guest lists it, which may be before the host's health gate passed: the
  // uninstall waits for the dashboard's own install task to end.
  EXPECT_EQ(Count("admin port: directive kind=app-install submitted by the guest's dashboard"), 1u);
  const std::string told =
      "journalctl -b -o cat -u pelmor-dashboard | grep 'dashboard: install "
      "\\[notes\\]: outcome='";
  ASSERT_EQ(ShellUntil(told + " | wc -l", "1", 15min), "1") << "the install never ended";
  ASSERT_THAT(Shell(told), HasSubstr("State:done")) << Log();
  EXPECT_EQ(Shell("cat /var/lib/pelmor/data/notes/www/version 2>/dev/null || echo none"), "1");

  // Uninstalled from the app's page: its data is a kept copy in the real ring.
  run = Browse("then");
  for (const char* step :
       {"ok: the household is still signed in", "ok: Uninstall on the app's page asks first",
        "ok: the uninstalled app's card shows its kept copy"}) {
    EXPECT_THAT(run.output, HasSubstr(step));
  }
  EXPECT_EQ(Count("admin port: directive kind=app-uninstall submitted by the guest's dashboard"),
            1u);
  EXPECT_THAT(Shell("ls /var/lib/pelmor/data/.snapshots"), HasSubstr("notes-uninstall-"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("data/state/apps/notes.json")));
  EXPECT_EQ(Shell("podman ps -q | wc -l"), "0");

  // Backed up now: the kept copy goes through the host's store into the backup folder.
  run = Browse("backup");
  for (const char* step :
       {"ok: the card says since when it is backing up", "ok: the card polls while the run goes",
        "ok: the end of the run is shown with what it added", "ok: the end is told once"}) {
    EXPECT_THAT(run.output, HasSubstr(step));
  }
  EXPECT_EQ(Count("admin port: directive kind=backup-now submitted by the guest's dashboard"), 1u);
  EXPECT_THAT(Shell("journalctl -b -o cat -u pelmor-dashboard | grep 'dashboard: back up now: "
                    "outcome='"),
              HasSubstr("State:done Detail:a backup starts now"));
  ASSERT_GE(Count("backup: snapshot "), 1u) << Log();
  const std::string log = Log();
  const size_t at = log.find("backup: snapshot ") + std::string_view("backup: snapshot ").size();
  const std::string snapshot = log.substr(at, log.find(' ', at) - at);
  // The guest's restic names the snapshot it made by its whole id.
  ASSERT_EQ(snapshot.size(), 64u) << log;
  EXPECT_THAT(log, HasSubstr(fmt::format("backup: snapshot {} of notes", snapshot)));
  dir_.WriteFile("backup-key", Shell("cat /var/lib/pelmor/.backup-key"));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5min);
  base::RunResult listed =
      base::Run(ctx, {"restic", "--repo", dir_.Path("data/state/backup"), "--password-file",
                      dir_.Path("backup-key"), "--no-cache", "--json", "snapshots"});
  cancel();
  ASSERT_TRUE(listed.ok()) << listed.output;
  // The folder's listing holds it by its id and its short id, the id's first eight characters.
  EXPECT_THAT(listed.output, HasSubstr(fmt::format("\"id\":\"{}\"", snapshot)));
  EXPECT_THAT(listed.output, HasSubstr(fmt::format("\"short_id\":\"{}\"", snapshot.substr(0, 8))));
  EXPECT_THAT(listed.output, HasSubstr("\"data\""));
}

}  // namespace
}  // namespace pelmor
