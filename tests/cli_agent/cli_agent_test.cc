// `pelmor` against the real agent: pelmor-agent runs as the service pelmor-agent on the Linux
// service control and serves the guest system image; the client's doctor, logs, debug shell,
// stop and start are run against it as the household runs them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "agent/cli/debug_shell.h"
#include "agent/cli/main.h"
#include "agent/cli/state.h"
#include "agent/host/core/config.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/service/services.h"
#include "agent/host/install/uninstall.h"
#include "agent/platform/linux_service_control.h"
#include "agent/reportcard/host_reader.h"
#include "agent/reportcard/platform_texts.h"
#include "base/context.h"
#include "base/read_file.h"
#include "base/task_group.h"
#include "testing/host/serving_node_fixture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"
#include "testing/watched_buf.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Runs the household's commands in process through cli::Main, while the agent and its warden run
// as services under the service control. SetUp makes the node and then installs one process-wide
// cli::State, whose paths lie in the node's data folder and whose start and stop hooks use the
// same service control; Pelmor() runs a command against that state and hands back its exit code
// and text. The test is one long sequence in which order matters: the guest has to converge before
// the debug shell can answer, and the agent has to be stopped before the checks of how the client
// behaves without it.
struct Ran {
  int code = -1;
  std::string out, err;
};

class CliAgentTest : public testing::AgentServiceNodeTest {
 protected:
  // GoogleTest calls this once before the suite's first test, so the image is not rebuilt for each
  // test.
  static void SetUpTestSuite() { BuildImage(PELMOR_GUEST_AGENT_BINARY); }

  void SetUp() override {
    // Both services run the same binary; the argument decides whether it acts as the agent or the
    // warden.
    MakeAgentNode("pelmor-node-cli001", "cli-flock",
                  {
                      {"pelmor-agent", {{PELMOR_AGENT_BINARY, "run"}, true}},
                      {"pelmor-warden", {{PELMOR_AGENT_BINARY, "-warden"}, true}},
                  });
    // A skip or failure inside MakeAgentNode does not leave this function, so the state is built
    // only once the node is known to be ready.
    if (!NodeReady()) return;
    reader_ = reportcard::ThisHost({.data_folder = folder_.root()});
    cli::State s;
    s.version = "v3.20261227.cli";
    s.app_cache_dir = folder_.Under({"state", "apps"});
    s.guest_release_record = folder_.Under({"state", "guest-release.json"});
    s.log_dir = folder_.Under({"log"});
    s.config_env = host::DefaultConfigFile(folder_);
    s.alert_store = host::AlertStorePath(folder_);
    s.admin_sock = folder_.Under({"run", "admin.sock"});
    s.update_base = folder_.Under({"agent"});
    s.update_run_dir = folder_.Under({"run"});
    // The configuration is read from the environment each time this is called, not captured during
    // SetUp.
    s.config = [] { return host::ConfigFromEnv(); };
    // The state keeps raw pointers to the services and the reader, and its hooks capture this
    // fixture, so commands may use it only while the fixture is alive.
    s.services = services_.get();
    s.stop_node = [this](const base::Context& ctx) {
      return host::stopNode(ctx, *services_, units_->runner(), host::ConfigFromEnv().qmp_sock,
                            base::Logf());
    };
    s.start_agent = [this](const base::Context& ctx) {
      return platform::StartService(ctx, *services_, "pelmor-agent");
    };
    s.reader = reader_.get();
    s.texts = &reportcard::LinuxTexts();
    cli::SetState(std::move(s));
  }

  // Searches the whole log on every pass, so a line written before the call counts as well. With
  // 200 ms between passes, a limit of 5 s gives about 25 looks.
  bool AgentLogged(std::string_view text, base::Duration within) const {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (AgentLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  Ran Pelmor(std::vector<std::string> words) {
    std::ostringstream out, err;
    Ran ran;
    ran.code = cli::Main(base::Context::Background(), words, out, err);
    ran.out = out.str();
    ran.err = err.str();
    return ran;
  }

  // Owned here because the installed state holds just a plain pointer to it.
  std::unique_ptr<reportcard::HostReader> reader_;
};

TEST_F(CliAgentTest, StartDoctorLogsDebugShellStopAndStartAgain) {
  // start: the service runs; the agent brings the guest up.
  Ran started = Pelmor({"start"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.out,
            "starting pelmor\npelmor is running and starting its VM; `pelmor doctor` says when "
            "your apps serve again\n");
  // The start command returns while the VM is still coming up, so the test waits for the agent's
  // own line. It is an ASSERT because the steps that follow need a converged guest.
  ASSERT_TRUE(AgentLogged("CONVERGED node=pelmor-node-cli001", 300s)) << "no CONVERGED";

  // doctor: the machine's rows, then the agent's own under its pass.
  Ran doctor = Pelmor({"doctor"});
  // The leading newline in the pattern pins the version to the start of a line.
  EXPECT_THAT(doctor.out, HasSubstr("\npelmor v3.20261227.cli\nvm     "));
  EXPECT_THAT(doctor.out, HasSubstr("[OK  ] agent       pelmor-agent is running and answered\n"));
  std::cout << doctor.out;

  // logs: the agent's own log through its capped writer.
  Ran logs = Pelmor({"logs", "-host", "-grep", "CONVERGED", "-n", "1"});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_THAT(logs.out, HasSubstr("host  | "));
  EXPECT_THAT(logs.out, HasSubstr("CONVERGED node=pelmor-node-cli001"));

  // debug shell: armed by the agent, the guest's root shell answers, disarmed on the way out.
  {
    int input[2];
    // The pipe takes the place of the keyboard. Close-on-exec keeps child processes from
    // inheriting the write end, which would hold back the end of input after the test closes its
    // own copy.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    cli::State s = cli::state();
    s.input_fd = input[0];
    cli::SetState(std::move(s));
    testing::WatchedBuf buf;
    std::ostream out(&buf);
    std::ostringstream err;
    int code = -1;
    base::TaskGroup shell;
    // runDebugShell blocks for the whole session, so it runs as a task while this thread types
    // into the pipe.
    shell.Go([&] { code = cli::runDebugShell(base::Context::Background(), {}, out, err); });
    ASSERT_TRUE(buf.WaitFor("Ctrl-] leaves", 60s)) << err.str();
    bool answered = false;
    // The guest's shell may not be reading yet when the banner appears, so the line is sent again
    // until it answers: at most 30 tries of 5 s, or 150 s.
    for (int i = 0; i < 30 && !answered; ++i) {
      // An echo of the typed text contains "shell-$((6*7))" and not "shell-42", so finding the
      // latter proves that a shell evaluated the line.
      const std::string line = "hostname; echo shell-$((6*7))\n";
      ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
      answered = buf.WaitFor("shell-42", 5s);
    }
    ::close(input[1]);
    // The write end is closed first, so the shell sees the end of its input and the wait can
    // finish. The task writes code and err, so they may be read only after this.
    shell.Wait();
    ::close(input[0]);
    EXPECT_TRUE(answered) << buf.Text();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err.str(), "");
    std::cout << "debug shell:" << buf.Text().substr(buf.Text().rfind("hostname")) << "\n";
    EXPECT_TRUE(AgentLogged("debug console ARMED on ", 5s));
    EXPECT_TRUE(AgentLogged("debug console disarmed on ", 5s));
  }

  // stop: the agent answers, its service stops, the guest powers off.
  const auto asked = Clock::now();
  Ran stopped = Pelmor({"stop"});
  std::cout << "stop took "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked).count()
            << " s\n";
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("pelmor is stopped: `pelmor start` brings it back, and so "
                                     "does the next boot\n"));
  EXPECT_TRUE(*platform::ServiceStopped(*services_, "pelmor-agent"));

  // doctor with the agent down: one FAIL row with the service's state.
  Ran down = Pelmor({"doctor"});
  // A failed row makes the exit code 1, and the row still names the service's state, which is
  // available without the agent.
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.out, HasSubstr("[FAIL] agent       the agent did not answer (pelmor-agent is "
                                  "inactive): cannot reach the agent at "));
  // logs and alerts answer with the agent down.
  EXPECT_EQ(Pelmor({"logs", "-n", "1"}).code, 0);
  EXPECT_EQ(Pelmor({"alerts"}).code, 0);

  // start again.
  Ran again = Pelmor({"start"});
  // This start is judged by the service's state. A wait for CONVERGED could be met at once by the
  // line left from the first start.
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(*platform::ServiceRunning(*services_, "pelmor-agent"));
}

}  // namespace
}  // namespace pelmor
