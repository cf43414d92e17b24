// pelmor-dashboard as the service manager runs it, and the answers as curl and openssl read them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/listener.h"
#include "base/process.h"
#include "testing/peer.h"
#include "tests/dashboard/running_dashboard.h"

namespace pelmor::dashboard::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the built dashboard binary as a child process and checks its exit code, output and HTTP
// answers. Cases where the program ends by itself go straight through base::Run; those that need
// it serving use RunningDashboard, which starts it on a thread. There the READY=1 notice has to
// arrive before curl connects, since the constructor returns without waiting for the listener.
// kCtx carries no deadline.
const base::Context kCtx = base::Context::Background();

// Success means only that the transfer finished: without -f, curl also exits 0 on an HTTP error
// status, so callers check the status line themselves. --max-time bounds a server that never
// answers.
base::RunResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
  for (std::string& a : args) argv.push_back(std::move(a));
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  return base::Run(kCtx, argv, options);
}

bool Have(const char* program) { return base::LookPath(program).has_value(); }

TEST(DashboardProgramTest, TestLaunchOpensNothingButALoopbackPort) {
  testing::TempDir dir;
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  base::RunResult r =
      base::Run(kCtx,
                {PELMOR_DASHBOARD_BINARY, "-test-launch", "-state", dir.Path("state"),
                 "-admin-port", dir.Path("admin"), "-listen", "192.0.2.1:1"},
                options);
  EXPECT_TRUE(r.ok()) << r.error_output;
  EXPECT_EQ(r.output, "dashboard: test launch ok\n");
  EXPECT_EQ(r.error_output, "");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("state")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("admin")));
}

TEST(DashboardProgramTest, AnUnknownFlagExitsTwo) {
  base::RunResult r = base::Run(kCtx, {PELMOR_DASHBOARD_BINARY, "-no-such-flag"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_THAT(r.output, HasSubstr("flag provided but not defined: -no-such-flag"));
  EXPECT_THAT(r.output, HasSubstr("-hass-token string"));
}

TEST(DashboardProgramTest, ReadyOnceListeningAndLogsItsStart) {
  if (!Have("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  RunningDashboard d;
  // WaitNotice gives "" after 30 seconds without a notice, so a program that fails to start stops
  // the test here.
  ASSERT_EQ(d.WaitNotice(), "READY=1");
  base::RunResult health = Curl({"-i", "http://" + d.address + "/healthz"});
  ASSERT_TRUE(health.ok()) << health.error_output;
  EXPECT_THAT(health.output, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The blank line ends the headers, which pins the match to the start of the body.
  EXPECT_THAT(health.output, HasSubstr("\r\n\r\nok: dashboard up\n"));
  EXPECT_THAT(health.output, HasSubstr("Content-Security-Policy: script-src 'self' 'sha256-"));
  // Output() cancels the program and joins its thread before returning the text, so this comes
  // after the last request.
  EXPECT_THAT(d.Output(),
              HasSubstr("dashboard: serving " + d.address + "; routes from " +
                        d.dir.Path("routes.json") + ", state at " + d.dir.Path("state") + "\n"));
}

TEST(DashboardProgramTest, APortInUseEndsTheProgram) {
  // Port 0 lets the kernel pick a free port; `taken` stays in scope to hold it while the program
  // tries the same address.
  base::Result<base::Listener> taken = base::Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = taken->Address();
  base::RunResult r = base::Run(kCtx, {PELMOR_DASHBOARD_BINARY, "-listen", address});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_THAT(r.output, HasSubstr("dashboard: listen " + address + ": "));
  EXPECT_THAT(r.output, HasSubstr("address already in use"));
}

// The header's hashes are those of the scripts as served, computed by openssl; the session
// cookie is what curl reads off the wire.
TEST(DashboardProgramTest, OpensslAgreesWithTheHeaderAndCurlReadsTheCookie) {
  if (!Have("curl") || !Have("openssl") || !Have("base64")) {
    PELMOR_SKIP_WITHOUT_PEER("curl, openssl or base64 is not installed");
  }
  RunningDashboard d;
  ASSERT_EQ(d.WaitNotice(), "READY=1");
  d.Handoff("c0de");
  const std::string jar = d.dir.Path("jar");
  base::RunResult in = Curl(
      {"-i", "-c", jar, "-H", "X-Forwarded-Proto: https", "http://" + d.address + "/?code=c0de"});
  ASSERT_TRUE(in.ok()) << in.error_output;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(in.output, m,
                        std::regex("Set-Cookie: pelmor_session=([0-9a-f]{64}); Path=/; "
                                   "Expires=[^;]+ GMT; HttpOnly; Secure; SameSite=Lax\r\n")))
      << in.output;
  EXPECT_THAT(in.output, HasSubstr("Cache-Control: no-store\r\n"));

  // The cookie is Secure but this request is plain http, so its value is passed by hand; curl
  // sends a literal -b pair regardless of that attribute.
  base::RunResult page =
      Curl({"-i", "-b", "pelmor_session=" + m[1].str(), "http://" + d.address + "/devices"});
  ASSERT_TRUE(page.ok());
  ASSERT_THAT(page.output, StartsWith("HTTP/1.1 200 OK"));
  std::smatch csp;
  ASSERT_TRUE(std::regex_search(page.output, csp,
                                std::regex("Content-Security-Policy: script-src 'self' "
                                           "'sha256-([^']+)' 'sha256-([^']+)'; "
                                           "frame-ancestors 'none'\r\n")));
  std::vector<std::string> scripts;
  // [\s\S] also crosses line ends, and the lazy *? stops at the first closing tag. Script tags
  // with attributes do not match.
  const std::regex inline_script("<script>([\\s\\S]*?)</script>");
  for (auto it = std::sregex_iterator(page.output.begin(), page.output.end(), inline_script);
       it != std::sregex_iterator(); ++it) {
    scripts.push_back((*it)[1]);
  }
  ASSERT_EQ(scripts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    base::RunOptions in_script;
    in_script.output = base::OutputMode::kSeparate;
    // A CSP hash covers the exact bytes between the tags, whitespace included.
    in_script.input = scripts[i];
    base::RunResult digest = base::Run(kCtx, {"openssl", "dgst", "-sha256", "-binary"}, in_script);
    ASSERT_TRUE(digest.ok()) << digest.error_output;
    base::RunOptions in_digest;
    in_digest.output = base::OutputMode::kSeparate;
    in_digest.input = digest.output;
    base::RunResult b64 = base::Run(kCtx, {"base64"}, in_digest);
    ASSERT_TRUE(b64.ok());
    // Group 0 is the whole match, so script 0 pairs with csp[1]. A 32-byte digest makes 44 base64
    // characters, short enough for one line and its newline.
    EXPECT_EQ(b64.output, csp[i + 1].str() + "\n") << "script " << i;
  }
}

}  // namespace
}  // namespace pelmor::dashboard::test
