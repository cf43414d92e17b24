// A node updated by the built agent from a local channel: releases described with
// -stage-manifest and signed with openssl, served by nginx, the node's agent and warden running
// as real units; the update task started through the Linux task layer and its launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/host/service/node_services.h"
#include "agent/host/service/unit_tree.h"
#include "agent/install/test_channel.h"
#include "agent/selfupdate/layout.h"
#include "agent/selfupdate/linux_task_scheduler.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = PELMOR_AGENT_BINARY;

std::string slurp(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text ? *text : "";
}

class ReleaseTest : public ::testing::Test {
 protected:
  pelmor::testing::TempDir data_;
  pelmor::testing::TempDir work_;
  install::testing_support::Channel channel_;
  std::unique_ptr<pelmor::testing::CgroupUnits> cleanup_;
  std::optional<host::NodeServices> services_;

  void SetUp() override {
    for (const char* peer : {"nginx", "openssl", "sh"}) {
      if (!base::LookPath(peer)) PELMOR_SKIP_WITHOUT_PEER(std::string(peer) + " is missing");
    }
    host::DataFolder folder = host::DataFolder::Linux(data_.path());
    auto units = pelmor::testing::CgroupUnits::Open(host::unitTree(folder));
    if (!units) PELMOR_SKIP_WITHOUT_PEER(units.error().message());
    cleanup_ = std::move(*units);
    ASSERT_TRUE(channel_.Start(pelmor::testing::Nginx::Scheme::kHttp));
    ::setenv("PELMOR_DATA_DIR", data_.path().c_str(), 1);
    ::setenv("PELMOR_KEYRING", data_.Path("keyring.pem").c_str(), 1);
    ::setenv("PELMOR_CHANNEL_URL", channel_.nginx->Url("/").c_str(), 1);
    ::unsetenv("UPDATE_BASE");
    ::unsetenv("UPDATE_RUN_DIR");
    data_.WriteFile("keyring.pem", channel_.public_pem);
    base::Result<host::NodeServices> opened = host::OpenNodeServices(folder);
    ASSERT_TRUE(opened) << opened.error().message();
    services_ = std::move(*opened);
  }

  // An agent of release `version`: serves with `run` (noting it), watches with -warden, checks
  // itself with `verify` and hands everything else to the built agent.
  std::string script(const std::string& version, const std::string& verify, bool starts = true) {
    // A service says it runs, and at a stop that it stopped cleanly, through its status file,
    // as the agent's service host does.
    const std::string run = data_.Path("run");
    const std::string status =
        "report() { echo \"$1\" > \"" + run + "/$service.status.tmp\" && mv \"" + run +
        "/$service.status.tmp\" \"" + run + "/$service.status\"; }; report \"4 $$\"; " +
        "trap 'report \"1 0 0 0\"; exit 0' TERM; sleep 100000 & wait";
    return "#!/bin/sh\ncase \"$1\" in\n"
           "run) " +
           (starts ? "echo \"serving " + version + "\" >> \"" + data_.Path("served") +
                         "\"; service=pelmor-agent; " + status
                   : std::string("echo 'cannot start' >&2; exit 3")) +
           " ;;\n"
           "-warden) service=pelmor-warden; " +
           status +
           " ;;\n"
           "--verify-agent) " +
           verify +
           " ;;\n"
           "*) exec \"" +
           kAgent + "\" \"$@\" ;;\nesac\n";
  }
  std::string verifies() { return "exec \"" + kAgent + "\" --verify-agent \"$2\""; }

  // Describes `folder` as release `version` with the built agent.
  void stageManifest(const std::string& folder, const std::string& version) {
    base::Result<std::string> out = base::RunChecked(
        base::Context::Background(), {kAgent, "-stage-manifest", folder, "-chain", "pelmor",
                                      "-platform", "linux-amd64", "-release", version});
    ASSERT_TRUE(out) << out.error().message();
  }

  // Publishes an agent release at `target` and at its own id; `qemu_tree`, when given, is
  // shipped as the release's QEMU bundle.
  void publish(const std::string& version, const std::string& agent_script,
               const std::string& target = "stable", const std::string& qemu_tree = "") {
    std::string folder = work_.Path("rel-" + version);
    fs::create_directories(folder);
    if (!qemu_tree.empty()) {
      std::string tar = folder + "/qemu-bundle-windows.tar";
      ASSERT_TRUE(
          base::RunChecked(base::Context::Background(), {"tar", "-cf", tar, "-C", qemu_tree, "."}));
      ASSERT_TRUE(base::RunChecked(base::Context::Background(), {"zstd", "-q", "--rm", tar}));
    }
    std::ofstream(folder + "/pelmor-agent.exe") << agent_script;
    ::chmod((folder + "/pelmor-agent.exe").c_str(), 0755);
    stageManifest(folder, version);
    std::string bytes = slurp(folder + "/manifest.json");
    std::string sig = channel_.Sign(bytes);
    for (const std::string& at : {target, version}) {
      channel_.root.WriteFile("pelmor/" + at + "/linux-amd64/manifest.json", bytes);
      channel_.root.WriteFile("pelmor/" + at + "/linux-amd64/manifest.json.sig", sig);
    }
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename() == "manifest.json") continue;
      fs::copy_file(
          e.path(),
          channel_.root.Path("pelmor/" + version + "/linux-amd64/" + e.path().filename().string()),
          fs::copy_options::overwrite_existing);
    }
  }

  // `pelmor-agent -update target`: its exit code and its one line.
  std::pair<int, std::string> update(const std::string& target) {
    base::RunOptions options;
    options.output = base::OutputMode::kSeparate;
    base::RunResult r =
        base::Run(base::Context::Background(), {kAgent, "-update", target}, options);
    return {r.exit.code, std::string(base::TrimSpace(r.output)) + "\n--log--\n" + r.error_output};
  }
  static std::string lineOf(const std::string& out) { return out.substr(0, out.find('\n')); }

  bool waitServed(const std::string& line) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      std::vector<std::string> lines =
          base::Split(base::TrimSpace(slurp(data_.Path("served"))), "\n");
      if (!lines.empty() && lines.back() == line) return true;
    }
    return false;
  }
  base::Result<bool> agentRunning() {
    return platform::ServiceRunning(*services_->control, "pelmor-agent");
  }
};

TEST_F(ReleaseTest, PublishedReleasesMoveTheNodeAndRefusalsLeaveItServing) {
  const std::string v1 = "v3.20261201.aaaaaaa", v2 = "v3.20261202.bbbbbbb",
                    v3 = "v3.20261203.ccccccc", v4 = "v3.20261204.ddddddd";
  // Release v1 installed and serving.
  data_.WriteFile("agent/pelmor-agent.exe", script(v1, verifies()));
  ::chmod(data_.Path("agent/pelmor-agent.exe").c_str(), 0755);
  stageManifest(data_.Path("agent"), v1);
  base::Logf quiet;
  ASSERT_TRUE(host::StartAgent(base::Context::Background(), *services_, quiet));
  ASSERT_TRUE(waitServed("serving " + v1));

  // stable moves to v2: the node runs it, committed, and its verdict is not left behind.
  publish(v2, script(v2, verifies()));
  auto [code, out] = update("stable");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(lineOf(out), "updated to " + v2 + " (agent)") << out;
  EXPECT_TRUE(waitServed("serving " + v2));
  selfupdate::Layout layout = selfupdate::New("", "");
  EXPECT_FALSE(layout.Interrupted());
  EXPECT_EQ(layout.StartedRelease(), "");
  EXPECT_EQ(install::ReadManifest(layout.ManifestPath())->version, v2);

  // A candidate that cannot verify its own release is refused before anything stops.
  publish(v3, script(v3, "echo \"  not this one \"; exit 1"));
  auto [code3, out3] = update("stable");
  EXPECT_EQ(code3, 1);
  EXPECT_EQ(lineOf(out3), "host bundle " + v3 +
                              " refused: its agent cannot verify its own release, so it could "
                              "verify no later one: exit status 1: not this one")
      << out3;
  EXPECT_TRUE(*agentRunning());
  EXPECT_EQ(slurp(layout.AgentPath()), script(v2, verifies()));
  EXPECT_FALSE(layout.NextStaged());

  // An operator's stop defers the update and fetches nothing.
  ASSERT_TRUE(platform::StopService(base::Context::Background(), *services_->control,
                                    "pelmor-agent", 0s, quiet));
  size_t requests = channel_.Requests();
  auto [code5, out5] = update("stable");
  EXPECT_EQ(code5, 0);
  EXPECT_EQ(lineOf(out5), "deferred: pelmor is stopped");
  EXPECT_EQ(channel_.Requests(), requests);
  ASSERT_TRUE(host::StartAgent(base::Context::Background(), *services_, quiet));

  // The update task through the Linux task layer: the launcher runs the committed agent with
  // -update and leaves the verdict the trigger waits for.
  publish(v4, script(v4, verifies()));
  fs::copy_file(std::string(PELMOR_SOURCE_DIR) + "/agent/selfupdate/pelmor-update.sh",
                layout.LauncherPath());
  data_.WriteFile("agent/update.env", "PELMOR_DATA_DIR=" + data_.path() +
                                          "\nPELMOR_KEYRING=" + data_.Path("keyring.pem") +
                                          "\nPELMOR_CHANNEL_URL=" + channel_.nginx->Url("/") +
                                          "\n");
  selfupdate::LinuxTaskScheduler tasks(cleanup_->runner(), layout.LauncherPath(),
                                       layout.UpdateLogPath());
  auto [message, triggered] =
      layout.Trigger(base::Context::Background(), tasks, "", "stable", true);
  EXPECT_TRUE(triggered) << message << "\n" << slurp(layout.UpdateLogPath());
  EXPECT_EQ(message, "updated to " + v4 + " (agent)") << slurp(layout.UpdateLogPath());
  EXPECT_TRUE(waitServed("serving " + v4));

  // A QEMU bundle that does not run here is refused by the smoke test before anything stops;
  // Debian's QEMU, shipped the same way, passes it and is swapped in with the agent.
  const std::string v5 = "v3.20261205.eeeeeee", v6 = "v3.20261206.fffffff";
  ::setenv("ACCEL", "tcg", 1);
  work_.WriteFile("broken/qemu-system-x86_64.exe",
                  "#!/bin/sh\necho 'cannot run here' >&2\nexit 1\n");
  ::chmod(work_.Path("broken/qemu-system-x86_64.exe").c_str(), 0755);
  work_.WriteFile("broken/share/qemu/keep", "");
  publish(v5, script(v5, verifies()), "stable", work_.Path("broken"));
  auto [code5b, out5b] = update("stable");
  EXPECT_EQ(code5b, 1);
  EXPECT_TRUE(
      lineOf(out5b).starts_with("host bundle " + v5 + " refused on this host: qemu smoke test: "))
      << out5b;
  EXPECT_FALSE(layout.NextStaged());
  EXPECT_FALSE(layout.NextQEMUTree());
  EXPECT_FALSE(layout.CommittedQEMUTree());
  EXPECT_TRUE(*agentRunning());
  if (base::LookPath("qemu-system-x86_64")) {
    fs::create_directories(work_.Path("debian/share"));
    fs::create_symlink(*base::LookPath("qemu-system-x86_64"),
                       work_.Path("debian/qemu-system-x86_64.exe"));
    fs::create_symlink("/usr/share/qemu", work_.Path("debian/share/qemu"));
    publish(v6, script(v6, verifies()), "stable", work_.Path("debian"));
    auto [code6, out6] = update("stable");
    EXPECT_EQ(code6, 0) << out6;
    EXPECT_EQ(lineOf(out6), "updated to " + v6 + " (agent, qemu)") << out6;
    EXPECT_EQ(layout.CommittedQEMUTree(), layout.QEMUTree(v6));
    EXPECT_TRUE(waitServed("serving " + v6));
  } else {
    PELMOR_SKIP_WITHOUT_PEER("qemu-system-x86_64 runs the staged QEMU's smoke test");
  }

  // A candidate that verifies but ends as soon as it is started is reverted; the committed agent
  // serves again and the failure names the release.
  const std::string serving = install::ReadManifest(layout.ManifestPath())->version;
  const std::string v8 = "v3.20261208.hhhhhhh";
  publish(v8, script(v8, verifies(), /*starts=*/false));
  auto [code8, out8] = update("stable");
  EXPECT_EQ(code8, 1) << out8;
  EXPECT_TRUE(lineOf(out8).starts_with("host bundle " + v8 +
                                       " did not start on this host and was reverted: "))
      << out8;
  EXPECT_EQ(install::ReadManifest(layout.ManifestPath())->version, serving);
  EXPECT_TRUE(*agentRunning());
  auto failure = layout.TakeFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, v8);
  EXPECT_FALSE(failure->second.empty());

  // A channel out of reach says so.
  ::setenv("PELMOR_CHANNEL_URL", "http://127.0.0.1:1/", 1);
  auto [code7, out7] = update("stable");
  EXPECT_EQ(code7, 1);
  EXPECT_TRUE(lineOf(out7).starts_with(
      "could not reach the channel: install: fetch manifest: Get \"http://127.0.0.1:1/pelmor/"))
      << out7;
}

}  // namespace
}  // namespace pelmor
