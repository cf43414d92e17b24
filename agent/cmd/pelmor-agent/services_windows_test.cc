// pelmor-agent.exe as the household's PC runs it: registered with sc.exe as the services
// pelmor-agent (`run`) and pelmor-warden (`-warden`, from the warden's copy of the program) over
// the machine's data folder, and driven through the real service manager as the command line
// and the updater drive it. The test owns its Wine prefix (the data folder, the service names
// and the beat event are the machine's), started afresh for each run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// clang-format off
#include "base/win32.h"
#include <tlhelp32.h>
// clang-format on

#include "agent/host/core/data_folder.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/services.h"
#include "agent/host/service/warden.h"
#include "agent/platform/scm_service_control.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/windows_command_line.h"
#include "testing/helper_program.h"
#include "testing/log_capture.h"

// windows.h names StartServiceW so; ours is platform::StartService.
#undef StartService

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

namespace fs = std::filesystem;

const host::DataFolder& Folder() {
  static const host::DataFolder folder = host::DataFolder::Windows();
  return folder;
}

base::RunResult Sc(std::vector<std::string> args) {
  args.insert(args.begin(), "sc.exe");
  return base::Run(base::Context::Background(), args);
}

void Register(const std::string& name, const std::vector<std::string>& command) {
  // A run that ended before its clean-up left the registration; the fresh server lets it go.
  Sc({"delete", name});
  base::RunResult made = Sc({"create", name, "binPath=", base::WindowsCommandLine(command)});
  ASSERT_TRUE(made.ok()) << "sc create " << name << ": " << made.output;
}

std::string ReadAll(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path, size_t{1} << 30);
  return text ? *text : "";
}

// The states a service passes through until `until` holds or 60 s have passed, each once.
std::vector<uint32_t> StatesUntil(platform::Service& service,
                                  const std::function<bool(const ServiceStatus&)>& until,
                                  ServiceStatus& last) {
  std::vector<uint32_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    base::Result<ServiceStatus> s = service.Query();
    if (!s) break;
    last = *s;
    if (seen.empty() || seen.back() != s->state) seen.push_back(s->state);
    if (until(*s)) break;
    std::this_thread::sleep_for(1ms);
  }
  return seen;
}

// Holds every thread of the process: it runs no more, as an agent wedged in a deadlock.
void Wedge(DWORD pid) {
  base::win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  ASSERT_TRUE(snapshot.valid());
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int held = 0;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    base::win32::UniqueHandle thread(
        ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (thread.valid() && ::SuspendThread(thread.get()) != static_cast<DWORD>(-1)) ++held;
    entry.dwSize = sizeof entry;
  }
  ASSERT_GT(held, 0);
}

class AgentServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    fs::remove_all(Folder().root(), ec);
    const host::WardenPrograms programs = host::installedPrograms(Folder());
    const std::string agent = ReadAll(testing::BesideTestBinary("pelmor-agent.exe"));
    ASSERT_FALSE(agent.empty());
    fs::create_directories(fs::path(programs.agent).parent_path());
    fs::create_directories(fs::path(programs.warden).parent_path());
    std::ofstream(programs.agent, std::ios::binary) << agent;
    // The warden's copy is of an older agent: the first start brings it in line.
    std::ofstream(programs.warden, std::ios::binary) << agent << "older";
    Register(std::string(host::kAgentService), {programs.agent, "run"});
    Register(std::string(host::kWardenService), {programs.warden, "-warden"});
  }

  static void TearDownTestSuite() {
    Sc({"delete", std::string(host::kWardenService)});
    Sc({"delete", std::string(host::kAgentService)});
  }

  base::Result<std::unique_ptr<platform::Service>> Open(std::string_view name) {
    return control_.Open(name, platform::ServiceAccess::kAll);
  }
  std::string AgentLog() { return ReadAll(host::serviceLogPath(Folder(), host::kAgentService)); }
  std::string WardenLog() { return ReadAll(host::serviceLogPath(Folder(), host::kWardenService)); }

  platform::ScmServiceControl control_;
  testing::LogCapture log_;
};

TEST_F(AgentServicesTest, StartRunningAndStopCleanly) {
  auto agent = Open(host::kAgentService);
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE((*agent)->Start());
  ServiceStatus last;
  std::vector<uint32_t> states = StatesUntil(
      **agent, [](const ServiceStatus& s) { return s.state != s.kStartPending; }, last);
  EXPECT_EQ(states, (std::vector<uint32_t>{ServiceStatus::kStartPending, ServiceStatus::kRunning}))
      << AgentLog();
  EXPECT_NE(last.process_id, 0u);
  EXPECT_EQ(last.controls_accepted,
            platform::kAcceptStop | platform::kAcceptPowerEvent | platform::kAcceptPreShutdown);
  base::Status again = (*agent)->Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(platform::kErrServiceAlreadyRunning));

  // As the command line and the updater start the node: the agent (running already, 1056), then
  // the warden, whose older copy is replaced first.
  base::Result<host::NodeServices> node = host::OpenNodeServices(Folder());
  ASSERT_TRUE(node) << node.error().message();
  ASSERT_TRUE(host::StartAgent(base::Context::Background(), *node, log_.log()));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "update: the warden is a copy of an older agent; replacing it"});
  const host::WardenPrograms programs = host::installedPrograms(Folder());
  EXPECT_EQ(ReadAll(programs.warden), ReadAll(programs.agent));
  EXPECT_FALSE(fs::exists(programs.warden + ".prev"));
  EXPECT_FALSE(fs::exists(programs.warden + ".next"));
  auto warden = Open(host::kWardenService);
  ASSERT_TRUE(warden);
  base::Result<ServiceStatus> watching = (*warden)->Query();
  ASSERT_TRUE(watching);
  EXPECT_EQ(watching->state, ServiceStatus::kRunning);
  EXPECT_EQ(watching->controls_accepted, platform::kAcceptStop | platform::kAcceptShutdown);

  ASSERT_TRUE((*agent)->SendStop());
  states = StatesUntil(
      **agent, [](const ServiceStatus& s) { return s.state == s.kStopped; }, last);
  // The control reaches the service's handler after the call returned: it may read running once.
  if (!states.empty() && states.front() == ServiceStatus::kRunning) states.erase(states.begin());
  // With no guest to power off, stop-pending lasts a moment, which a poll that a loaded machine
  // holds back can miss: the record's exit codes and the log line below show the clean stop.
  if (states.size() == 1) {
    EXPECT_EQ(states.front(), ServiceStatus::kStopped) << AgentLog();
  } else {
    EXPECT_EQ(states, (std::vector<uint32_t>{ServiceStatus::kStopPending, ServiceStatus::kStopped}))
        << AgentLog();
  }
  EXPECT_EQ(last.win32_exit_code, 0u);
  EXPECT_EQ(last.service_exit_code, 0u);
  EXPECT_EQ(platform::ServiceStopped(control_, host::kAgentService), true);
  const std::string agent_log = AgentLog();
  // Wine 8's power requests are stubs: the service says so and serves anyway.
  EXPECT_NE(agent_log.find("service: cannot hold the machine awake, it may sleep while serving: "
                           "PowerCreateRequest: function not implemented\n"),
            std::string::npos)
      << agent_log;
  EXPECT_NE(agent_log.find("service: stop -- the guest keeps running for the next agent to "
                           "re-adopt\n"),
            std::string::npos)
      << agent_log;

  ASSERT_TRUE(platform::StopService(base::Context::Background(), control_, host::kWardenService,
                                    60s, log_.log()));
  watching = (*warden)->Query();
  ASSERT_TRUE(watching);
  EXPECT_EQ(watching->state, ServiceStatus::kStopped);
  EXPECT_EQ(watching->win32_exit_code, 0u);
  EXPECT_NE(WardenLog().find("warden: watching pelmor-agent, ending it after 5 checks with no "
                             "beat (33s) or a start of 9 checks (1m0s)\n"),
            std::string::npos)
      << WardenLog();
}

// Wine 8 keeps a service whose process was ended at running and never restarts it, so the end
// is asserted by the agent's process: its handle signalled, exit code 1.
TEST_F(AgentServicesTest, TheWardenEndsAWedgedAgent) {
  base::Result<host::NodeServices> node = host::OpenNodeServices(Folder());
  ASSERT_TRUE(node) << node.error().message();
  ASSERT_TRUE(host::StartAgent(base::Context::Background(), *node, log_.log())) << AgentLog();
  auto agent = Open(host::kAgentService);
  ASSERT_TRUE(agent);
  const uint32_t pid = (*agent)->Query()->process_id;
  ASSERT_NE(pid, 0u);
  base::win32::UniqueHandle process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  ASSERT_TRUE(process.valid());

  Wedge(pid);
  // Five silent checks of 6.67 s, and the warden's own start.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 90'000), static_cast<DWORD>(WAIT_OBJECT_0))
      << WardenLog();
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 1u);
  EXPECT_NE(WardenLog().find(fmt::format("warden: no beat from pelmor-agent for 5 checks (33s) -- "
                                         "ending process {} for the service manager to restart\n",
                                         pid)),
            std::string::npos)
      << WardenLog();
  EXPECT_TRUE(platform::StopService(base::Context::Background(), control_, host::kWardenService,
                                    60s, log_.log()));
}

}  // namespace
}  // namespace pelmor
