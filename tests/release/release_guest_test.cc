// The node's own agent, serving the guest system image as the service pelmor-agent, moved by
// `pelmor-agent -update` to a release published on a local channel: the new agent adopts the
// guest that kept running through the swap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/host/service/node_services.h"
#include "agent/install/test_channel.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/unit_runner.h"
#include "agent/selfupdate/layout.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/host/serving_node_fixture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = PELMOR_AGENT_BINARY;

// SetUp builds up in dependency order: the node, then the signed channel, then the environment
// naming both, then the services. The test body installs releases and starts the agent itself.
class ReleaseGuestTest : public testing::ServingNodeTest {
 protected:
  // The guest image is built once for the suite, around the guest agent binary, and not per test.
  static void SetUpTestSuite() { BuildImage(PELMOR_GUEST_AGENT_BINARY); }

  void SetUp() override {
    if (!base::LookPath("nginx") || !base::LookPath("openssl")) {
      PELMOR_SKIP_WITHOUT_PEER("nginx and openssl run the channel");
    }
    MakeNode(data_.path());
    // An ASSERT or skip inside a helper returns only from that helper, so SetUp has to check
    // readiness and leave by itself.
    if (!NodeReady()) return;
    host::DataFolder folder = host::DataFolder::Linux(data_.path());
    // The channel starts first because its public key and its URL are both read below.
    ASSERT_TRUE(channel_.Start(testing::Nginx::Scheme::kHttp));
    data_.WriteFile("keyring.pem", channel_.public_pem);
    // The services inherit this environment, from the test and from the update run alike.
    std::vector<std::pair<std::string, std::string>> env =
        NodeEnv(data_.path(), "pelmor-node-rel001", "rel-flock");
    env.emplace_back("PELMOR_KEYRING", data_.Path("keyring.pem"));
    env.emplace_back("PELMOR_CHANNEL_URL", channel_.nginx->Url("/"));
    // Set in this process with overwrite on, so values from the caller's shell cannot win and
    // child processes see the same node and channel.
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    ::unsetenv("UPDATE_BASE");
    ::unsetenv("UPDATE_RUN_DIR");
    base::Result<host::NodeServices> opened = host::OpenNodeServices(folder);
    ASSERT_TRUE(opened) << opened.error().message();
    services_ = std::move(*opened);
  }

  void TearDown() override {
    // The log path comes from services_, so the log is printed before the reset below.
    if (HasFailure()) std::cerr << "agent service:\n" << agentLog() << "\n";
    services_.reset();
    units_.reset();  // stops the guest and the services, removes the unit tree
  }

  // An unreadable log counts as empty, which lets waitFor poll before the log file exists.
  std::string agentLog() const { return base::ReadFile(services_->agent_log).value_or(""); }
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  size_t count(std::string_view text) const {
    std::string log = agentLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool waitFor(std::string_view text, base::Duration within, size_t times = 1) const {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
      if (count(text) >= times) return true;
    }
    // One last look after the deadline catches text written during the final 200 ms sleep, and
    // gives a zero wait a single check.
    return count(text) >= times;
  }
  base::Result<std::vector<int>> guestProcesses() {
    return units_->runner().Processes(platform::kGuestUnit);
  }

  // The built agent as release `version`: a copy whose bytes are its own (a trailing byte).
  void release(const std::string& folder, const std::string& version, bool mark) {
    fs::create_directories(folder);
    fs::copy_file(kAgent, folder + "/pelmor-agent.exe", fs::copy_options::overwrite_existing);
    // The temporary stream closes at the end of the statement, so the extra byte is on disk before
    // the manifest is made.
    if (mark) std::ofstream(folder + "/pelmor-agent.exe", std::ios::app) << '\n';
    ::chmod((folder + "/pelmor-agent.exe").c_str(), 0755);
    // Runs last because the manifest has to describe the final bytes of the copy.
    base::Result<std::string> out = base::RunChecked(
        base::Context::Background(), {kAgent, "-stage-manifest", folder, "-chain", "pelmor",
                                      "-platform", "linux-amd64", "-release", version});
    ASSERT_TRUE(out) << out.error().message();
  }

  testing::TempDir data_;
  testing::TempDir work_;
  install::testing_support::Channel channel_;
  std::optional<host::NodeServices> services_;
};

TEST_F(ReleaseGuestTest, TheNewAgentAdoptsTheGuestThatKeptRunning) {
  const std::string v1 = "v3.20261201.aaaaaaa", v2 = "v3.20261202.bbbbbbb";
  const std::string converged = "CONVERGED node=pelmor-node-rel001 role=anchor";
  release(data_.Path("agent"), v1, false);
  base::Logf quiet;
  ASSERT_TRUE(host::StartAgent(base::Context::Background(), *services_, quiet));
  ASSERT_TRUE(waitFor(converged, 300s)) << "no CONVERGED";
  // Taken after convergence and before the update, as the baseline for the comparison at the end.
  base::Result<std::vector<int>> before = guestProcesses();
  // Requiring a non-empty list matters later: a failed lookup there falls back to an empty list,
  // which then cannot equal this one.
  ASSERT_TRUE(before && !before->empty());

  // v2 published: the agent as the release pipeline leaves it, described and signed.
  std::string folder = work_.Path("v2");
  release(folder, v2, true);
  // The same string is published and signed, so the signature covers exactly the bytes served.
  std::string bytes = base::ReadFile(folder + "/manifest.json").value();
  channel_.root.WriteFile("pelmor/stable/linux-amd64/manifest.json", bytes);
  channel_.root.WriteFile("pelmor/stable/linux-amd64/manifest.json.sig", channel_.Sign(bytes));
  // The manifest sits under stable, while the binary sits under the release's own id.
  fs::create_directories(channel_.root.Path("pelmor/" + v2 + "/linux-amd64"));
  fs::copy_file(folder + "/pelmor-agent.exe",
                channel_.root.Path("pelmor/" + v2 + "/linux-amd64/pelmor-agent.exe"));

  auto started = std::chrono::steady_clock::now();
  base::RunOptions options;
  // Keeps error output apart, so the verdict can be compared as the whole of standard output.
  options.output = base::OutputMode::kSeparate;
  base::RunResult run =
      base::Run(base::Context::Background(), {kAgent, "-update", "stable"}, options);
  EXPECT_EQ(run.exit.code, 0) << run.error_output;
  EXPECT_EQ(base::TrimSpace(run.output), "updated to " + v2 + " (agent)");
  std::cout << "release: -update to its verdict in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";

  // The new agent (whose service log starts afresh) re-adopted the guest: the same processes,
  // never relaunched.
  EXPECT_TRUE(waitFor("re-adopting running guest (pelmor-guest.service)", 120s));
  // The line v1 logged cannot satisfy this, since the log was started anew.
  EXPECT_TRUE(waitFor(converged, 180s));
  EXPECT_EQ(guestProcesses().value_or(std::vector<int>{}), *before);
  selfupdate::Layout layout = selfupdate::New("", "");
  EXPECT_FALSE(layout.Interrupted());
  // The marker byte tells the releases apart: if the built agent has 1000 bytes, v1 has 1000 and
  // v2 has 1001, so this size shows v2 is installed.
  EXPECT_EQ(fs::file_size(layout.AgentPath()), fs::file_size(kAgent) + 1);
}

}  // namespace
}  // namespace pelmor
