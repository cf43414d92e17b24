// The household's care pages end to end: `pelmor-agent run` serves the guest system image as a
// lone node under TCG, the guest agent's units start the real proxy and dashboard under systemd,
// and Chromium (playwright-core, image_browser.cjs) on a household device reaches the dashboard
// through the proxy by its local name. Every act the browser asks for is a directive over the
// real admin port (QEMU's virtio serial) to the agent's own handlers; what the pages show comes
// from the records the agent pushes into the guest. One boot carries every flow.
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
#include "testing/peer.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/tcg_guest_spec.h"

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
        {PELMOR_DASHBOARD_BINARY, PELMOR_REVERSE_PROXY_BINARY, PELMOR_QUADLET_GENERATOR_BINARY},
        {"pelmor-node-storage.service", "pelmor-primary-storage.service", "pelmor-apps.service"});
  }

  void SetUp() override {
    ServingFixture::SetUp();
    if (!NodeReady()) return;
    for (const char* tool : {"node", "chromium", "ip"}) {
      if (!base::LookPath(tool)) {
        PELMOR_SKIP_WITHOUT_PEER(fmt::format("{} is not installed (see scripts/packages)", tool));
        return;
      }
    }
    // QEMU runs in the household's namespace: the guest's card on its tap is the household link
    // and the namespace itself is the household's device.
    netns_ = fmt::format("pelmor-di-{}", getpid());
    auto qemu = testing::QemuInNamespace(
        netns_, dir_.path(), kDevice,
        {"-netdev", "tap,id=household,ifname=ptap0,script=no,downscript=no", "-device",
         fmt::format("virtio-net-pci,romfile=,netdev=household,mac={}", kHouseholdMac)});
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
    if (!netns_.empty()) (void)base::Run(Context::Background(), {"ip", "netns", "del", netns_});
  }

  // A command in the guest's root shell; its output without the console's carriage returns.
  std::string Shell(const std::string& command, base::Duration within = 180s) {
    auto said = shell_->Run(within, command);
    EXPECT_TRUE(said) << command << ": " << said.error().message();
    std::string text = said.value_or("");
    std::erase(text, '\r');
    return text;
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

  // `pelmor-agent run` serving the guest, converged; the household link numbered; the proxy and
  // the dashboard active.
  void Serve() {
    PlaceAlert();
    EnvVars env = ServingEnvFor(kNode, "home");
    env.emplace_back("QEMU", qemu_);
    env.emplace_back("BRINGUP_BUDGET", "15m");
    agent_ = StartAgent(env);
    ASSERT_TRUE(WaitFor(fmt::format("CONVERGED node={} role=anchor", kNode), 900s))
        << "no CONVERGED";
    shell_ = std::make_unique<testing::DebugShell>(QmpSock());
    // The household card under the name the proxy answers mDNS on (the proxy ends without one:
    // it started with the chain, before the card was named, and starts again now).
    ASSERT_EQ(Shell(fmt::format("udevadm settle -t 60; dev=$(ip -o link | awk -F': ' '/{}/ "
                                "{{print $2}}'); {{ [ \"$dev\" = eth1 ] || ip link set $dev name "
                                "eth1; }} && ip addr add {}/24 dev eth1 && ip link set eth1 up && "
                                "systemctl reset-failed pelmor-reverse-proxy pelmor-dashboard; "
                                "systemctl start --no-block pelmor-dashboard && echo up",
                                kHouseholdMac, kGuest)),
              "up");
    EXPECT_EQ(ShellUntil("systemctl is-active pelmor-reverse-proxy pelmor-dashboard | sort -u",
                         "active", 300s),
              "active")
        << Shell("systemctl status --no-pager -n 20 pelmor-reverse-proxy pelmor-dashboard");
  }

  // A sign-in code from the agent's own "dashboard" directive, handed to the guest.
  std::string SignInCode() {
    api::DirectiveOutcome o = Ask("dashboard", R"({"name":"Ann"})", 2min);
    EXPECT_EQ(o.state, api::kStateDone) << o.detail;
    const size_t at = o.detail.rfind("code=");
    EXPECT_NE(at, std::string::npos) << o.detail;
    return at == std::string::npos ? "" : o.detail.substr(at + 5);
  }

  // The browser script on the household's device, the dashboard at its local name resolved to
  // the guest; its output.
  base::RunResult Browse(const std::string& code) {
    base::RunOptions options;
    options.env = {{"PLAYWRIGHT", PELMOR_DASHBOARD_WEB_DIR "/node_modules/playwright-core"},
                   {"CHROMIUM", *base::LookPath("chromium")},
                   {"DASHBOARD", "http://pelmor.local"},
                   {"GUEST", kGuest},
                   {"CODE", code},
                   {"ALERT", kAlertKey},
                   {"ALERT_TITLE", kAlertTitle},
                   {"PROFILES", dir_.Path("profiles")},
                   {"HOME", dir_.path()}};
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20min);
    base::RunResult run = base::Run(ctx,
                                    {"ip", "netns", "exec", netns_, "node",
                                     PELMOR_SOURCE_DIR "/tests/dashboard_image/image_browser.cjs"},
                                    options);
    cancel();
    return run;
  }

  std::string qemu_, netns_;
  std::unique_ptr<testing::AgentProcess> agent_;
  std::unique_ptr<testing::DebugShell> shell_;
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
  const auto started = std::chrono::steady_clock::now();
  base::RunResult run = Browse(code);
  fmt::print(
      "dashboard image: the browser's flows took {} s\n{}",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count(),
      run.output);
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("FAIL")));
  for (const char* step : {"ok: signed in through the proxy", "ok: the alert needs attention",
                           "ok: the alert is dismissed and gone after the wait",
                           "ok: no content security violation or script error"}) {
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
}

}  // namespace
}  // namespace pelmor
