// Chromium through the real proxy and dashboard on ports 80 and 443, as a household's browser
// meets them: in a network and mount namespace of the test's own (the test runs itself again
// under unshare), where every name resolves to the loopback, /run is a fresh tmpfs (the
// dashboard's name-service record lives there) and the proxy holds a pair from a test CA that
// the browser's profile trusts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/python_peer.h"
#include "testing/recording_app.h"
#include "testing/temp_dir.h"
#include "tests/dashboard/running_dashboard.h"
#include "tests/reverse_proxy/running_proxy.h"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The one test runs twice: the outer run checks for root and the tools, then starts its own binary
// under unshare, and an environment variable sends that inner run to the real work. The inner run
// raises the links, a recording app, the dashboard and the proxy, in that order, since the routes
// need the app's port and the proxy's flags need the dashboard's address and files. A node script
// then drives the browser, and the lines it prints are the results checked. The outer run judges
// the inner one by its exit and by gtest's summary.
const base::Context kCtx = base::Context::Background();
// Only its presence counts, not its value.
constexpr char kInner[] = "PELMOR_GATE_BROWSER_INNER";
constexpr char kRemote[] = "oakhouse.nesk.pelmor.net";
// It travels two ways: through files.key, which the routes name as the gate, and through SECRET to
// the browser script.
constexpr char kSecret[] = "files-gate-key-7d1f";

// Empty on success, else the error's message, so that ASSERT_EQ against "" prints why a command
// failed.
std::string Run(std::vector<std::string> argv) {
  auto run = base::RunChecked(kCtx, std::move(argv));
  return run ? "" : run.error().message();
}

// The test's own half inside the namespaces.
void Inside() {
  // This comes before anything that writes under /run: the mount hides the machine's own /run from
  // this run, and the nesk.json copied below lands in the tmpfs.
  ASSERT_EQ(Run({"mount", "-t", "tmpfs", "pelmor-test-run", "/run"}), "");
  // A new network namespace starts with its loopback down, and the app's route and the fallback
  // both go through it.
  ASSERT_EQ(Run({"ip", "link", "set", "lo", "up"}), "");
  // The proxy answers mDNS only where a household link exists.
  ASSERT_EQ(Run({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "p-eth1"}), "");
  // A veth end has carrier only while its peer is up too, so both are raised.
  ASSERT_EQ(Run({"ip", "link", "set", "eth1", "up"}), "");
  ASSERT_EQ(Run({"ip", "link", "set", "p-eth1", "up"}), "");
  testing::TempDir dir;

  auto app = testing::PythonPeer::Start(testing::RecordingApp());
  ASSERT_TRUE(app) << app.error().message();

  std::filesystem::create_directories(dir.Path("ca"));
  auto ca = testing::OpensslCa::Create(dir.Path("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  // Despite its name leaf.der holds a signing request, and -nodes leaves the key without a
  // passphrase.
  ASSERT_EQ(Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", dir.Path("key.pem"), "-subj", fmt::format("/CN={}", kRemote),
                 "-outform", "DER", "-out", dir.Path("leaf.der")}),
            "");
  // Both names are needed: a certificate for the remote name alone would not match
  // files.oakhouse.nesk.pelmor.net, one label deeper.
  auto leaf = ca->Sign(dir.ReadFile("leaf.der"), {kRemote, fmt::format("files.{}", kRemote)});
  ASSERT_TRUE(leaf) << leaf.error().message();

  dashboard::test::RunningDashboard dashboard;
  ASSERT_EQ(dashboard.WaitNotice(), "READY=1");
  dir.WriteFile("files.key", std::string(kSecret) + "\n");
  // Doubled braces are fmt's escape for literal ones. The three values filled in are the remote
  // name, the path of the gate key's file and the app's port. The proxy is launched on this same
  // file, so both programs read one table.
  dashboard.dir.WriteFile(
      "routes.json",
      fmt::format(
          R"({{"apps":[{{"name":"files","hosts":["pelmor-files.local","files.{}"],"address":"127.0.0.1","gate":"{}","gateHeader":"X-Files-Key","routes":[{{"listen":"name","to":"http://:{}"}}]}}]}})",
          kRemote, dir.Path("files.key"), (*app)->port()));
  std::filesystem::create_directories("/run/pelmor/dashboard");
  dir.WriteFile(
      "nesk.json",
      fmt::format(R"({{"state":"registered","name":"{}","certUntil":"2099-01-01T00:00:00Z"}})",
                  kRemote));
  // copy_file throws if the target exists.
  std::filesystem::copy_file(dir.Path("nesk.json"), "/run/pelmor/dashboard/nesk.json");

  reverseproxy::test::RunningProxy proxy;
  proxy.dir.WriteFile("cert.pem", *leaf);
  proxy.dir.WriteFile("key.pem", dir.ReadFile("key.pem"));
  // The program's own listen addresses; the later flags win over the helper's.
  proxy.Launch({"-http", ":80", "-listen", ":443", "-routes", dashboard.dir.Path("routes.json"),
                "-fallback", "http://" + dashboard.address, "-gate-key",
                dashboard.dir.Path("gate/peer.key")});
  ASSERT_EQ(proxy.WaitNotice(), "READY=1") << proxy.Log();
  // The same code goes to the script as CODE.
  dashboard.Handoff("c0de5");

  // The profile trusts the test CA through its NSS database, as a household's browser would
  // trust the name service's.
  const std::string nssdb = "sql:" + dir.Path("home/.pki/nssdb");
  // The database sits under home/ because HOME points there for the browser; "sql:" is certutil's
  // format prefix and no part of the path.
  std::filesystem::create_directories(dir.Path("home/.pki/nssdb"));
  ASSERT_EQ(Run({"certutil", "-N", "-d", nssdb, "--empty-password"}), "");
  // "C,," trusts the CA for TLS servers and leaves the mail and code-signing fields empty.
  ASSERT_EQ(Run({"certutil", "-A", "-d", nssdb, "-n", "Pelmor test CA", "-t", "C,,", "-i",
                 dir.Path("ca/ca.pem")}),
            "");

  base::RunOptions options;
  options.env = {{"PLAYWRIGHT", PELMOR_DASHBOARD_WEB_DIR "/node_modules/playwright-core"},
                 {"CHROMIUM", *base::LookPath("chromium")},
                 {"CODE", "c0de5"},
                 {"REMOTE", kRemote},
                 {"SECRET", kSecret},
                 {"PROFILES", dir.Path("profiles")},
                 {"HOME", dir.Path("home")}};
  // Shorter than the outer run's four minutes, so a stuck browser ends here first and the proxy's
  // log still gets printed.
  auto [ctx, cancel] = base::WithTimeout(kCtx, std::chrono::minutes(3));
  base::RunResult run =
      base::Run(ctx, {"node", PELMOR_SOURCE_DIR "/tests/reverse_proxy/gate_browser.cjs"}, options);
  cancel();
  EXPECT_TRUE(run.ok()) << run.output << proxy.Log();
  EXPECT_THAT(run.output, Not(HasSubstr("FAIL")));
  for (const char* step : {
           "ok: the code signs the browser in at pelmor.local",
           "ok: the gated app opens at the address asked for",
           "ok: the way went round the dashboard's open page",
           "ok: the dashboard sent a hop code to the app's host",
           "ok: the app sees the path without the hop code",
           "ok: the app sees the household's user",
           "ok: the app sees its gate key",
           "ok: the session cookie stays with the proxy",
           "ok: the app host holds an HttpOnly, Lax session cookie, not Secure on plain HTTP",
           "ok: the next visit goes straight to the app",
           "ok: the hop carries the session to the remote name over TLS",
           "ok: the remote name got a hop code",
           "ok: the remote name shows the signed-in dashboard",
           "ok: the remote name's session cookie is Secure",
           "ok: the app opens by its remote host",
           "ok: round the remote name's open page, over TLS",
           "ok: the app sees the user there too",
           "ok: the app's remote host cookie is Secure",
       }) {
    // Each step is expected on its own, so one missing line does not hide the rest; their order is
    // not checked.
    EXPECT_THAT(run.output, HasSubstr(step));
  }
}

TEST(GateBrowserTest, ChromiumOpensAGatedAppOnBothNames) {
  // This has to come first, or the inner run would start yet another one under unshare.
  if (std::getenv(kInner) != nullptr) return Inside();
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("namespaces and ports 80 and 443 need root");
  for (const char* program :
       {"unshare", "mount", "ip", "node", "chromium", "certutil", "openssl"}) {
    if (!base::LookPath(program)) PELMOR_SKIP_WITHOUT_PEER(std::string(program) + " is missing");
  }
  if (!testing::PythonPeer::Available()) PELMOR_SKIP_WITHOUT_PEER("python3 is missing");
  // Resolved here because /proc/self/exe, handed on unresolved, would name unshare itself in the
  // child.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  base::RunOptions options;
  options.env = {{kInner, "1"}};
  auto [ctx, cancel] = base::WithTimeout(kCtx, std::chrono::minutes(4));
  // Private propagation keeps the inner tmpfs mount from reaching the machine's own /run. The
  // filter repeats this test's name and must change with it.
  base::RunResult run =
      base::Run(ctx,
                {"unshare", "--mount", "--net", "--propagation", "private", self,
                 "--gtest_filter=GateBrowserTest.ChromiumOpensAGatedAppOnBothNames"},
                options);
  cancel();
  EXPECT_TRUE(run.ok()) << run.output;
  // A clean exit is not enough: gtest also exits 0 when the filter matches nothing or the test is
  // skipped, but then reports 0 tests passed.
  EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test")) << run.output;
}

}  // namespace
}  // namespace pelmor
