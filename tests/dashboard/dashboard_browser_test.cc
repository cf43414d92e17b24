// The dashboard in Chromium, driven by playwright-core (browser.cjs), both inside a network
// namespace that has only its loopback link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "base/read_file.h"
#include "testing/peer.h"
#include "tests/dashboard/running_dashboard.h"

namespace pelmor::dashboard::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts a dashboard in a fresh network namespace, runs the Node script against it from the same
// namespace, and judges the result by the script's printed steps, its screenshots and the
// dashboard's log. The prefix from LoopbackNamespace::Exec goes in front of both commands, which
// lets them meet on the loopback link. The namespace is declared before the dashboard, so it is
// destroyed after it.
const base::Context kCtx = base::Context::Background();

// A network namespace of the test's own with its loopback link up, removed at the end.
class LoopbackNamespace {
 public:
  // The process id keeps runs at the same time from choosing the same name. A constructor cannot
  // use ASSERT, so the outcome is kept for ok().
  LoopbackNamespace() : name_("pelmor-dash-" + std::to_string(::getpid())) {
    ok_ = base::RunChecked(kCtx, {"ip", "netns", "add", name_}).has_value() &&
          base::RunChecked(kCtx, {"ip", "-n", name_, "link", "set", "lo", "up"}).has_value();
  }
  // Runs even if the setup failed, so the result is ignored.
  ~LoopbackNamespace() { (void)base::Run(kCtx, {"ip", "netns", "delete", name_}); }
  bool ok() const { return ok_; }
  std::vector<std::string> Exec() const { return {"ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(DashboardBrowserTest, SignInJoinRevokeDrawerAndThemeInChromium) {
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces need root");
  for (const char* program : {"ip", "node", "chromium"}) {
    if (!base::LookPath(program)) PELMOR_SKIP_WITHOUT_PEER(std::string(program) + " is missing");
  }
  LoopbackNamespace ns;
  ASSERT_TRUE(ns.ok());
  RunningDashboard d(ns.Exec());
  // The code is handed over only after the dashboard has reported itself ready.
  ASSERT_EQ(d.WaitNotice(), "READY=1");
  d.Handoff("5ec0de");
  std::filesystem::create_directories(d.dir.Path("shots"));

  std::vector<std::string> argv = ns.Exec();
  argv.insert(argv.end(), {"node", PELMOR_SOURCE_DIR "/tests/dashboard/browser.cjs"});
  base::RunOptions options;
  options.env = {{"PLAYWRIGHT", PELMOR_DASHBOARD_WEB_DIR "/node_modules/playwright-core"},
                 {"CHROMIUM", *base::LookPath("chromium")},
                 {"DASHBOARD", "http://" + d.address},
                 {"CODE", "5ec0de"},
                 {"SHOTS", d.dir.Path("shots")},
                 {"PROFILES", d.dir.Path("profiles")},
                 {"HOME", d.dir.path()}};
  // The limit ends a browser or script that hangs.
  auto [ctx, cancel] = base::WithTimeout(kCtx, std::chrono::minutes(3));
  base::RunResult run = base::Run(ctx, argv, options);
  cancel();
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("FAIL")));
  // Each step must be named in the output, so a script that ends early with a good exit code still
  // fails the test.
  for (const char* step :
       {"ok: the code signs the first browser in", "ok: the second browser gets in on its own",
        "ok: the used request shows the expired page", "ok: at 375 px the sidebar starts hidden",
        "ok: Escape closes it", "ok: at 1280 px the sidebar shows", "ok: the dark theme applies",
        "ok: signing out lands on the door", "ok: no content security violation or script error"}) {
    EXPECT_THAT(run.output, HasSubstr(step));
  }
  for (const char* shot :
       {"devices-375.png", "drawer-375.png", "devices-1280.png", "devices-dark.png"}) {
    base::Result<std::string> png = base::ReadFile(d.dir.Path("shots/") + shot);
    ASSERT_TRUE(png) << shot;
    // These are the first four bytes of the PNG signature. The hex escape stops before P, which is
    // not a hex digit.
    EXPECT_EQ(png->substr(0, 4), "\x89PNG") << shot;
  }
  const std::string log = d.Output();
  EXPECT_THAT(log, Not(HasSubstr("5ec0de"))) << "a code never reaches the log";
}

}  // namespace
}  // namespace pelmor::dashboard::test
