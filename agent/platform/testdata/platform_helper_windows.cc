// The child that the tests of the platform's Win32 leaves start, built beside their binary:
//   sleep MS             sleeps
//   echo ARGS...         each argument on its own line, as CommandLineToArgvW reads it back
//   inherits NAME HANDLE "held" when the handle value HANDLE is, in this process, the event
//                        named NAME, else "absent"
//   start-unit ARGS...   starts the unit argument list ARGS (JobUnitRunner) and exits; 1 and the
//                        error on standard error when the start fails
//   service NAME DIR     the test service NAME, driven through files in DIR (below); 2 and the
//                        error on standard error when the dispatch fails
// The service reports start-pending (its checkpoint raised every 100 ms) and writes its process
// id to DIR\pid and whether it knows itself as the service to DIR\is-service ("yes" or "no");
// it reports running, accepting stop, once DIR\ready exists; a stop reports stop-pending
// (checkpoint 1) until DIR\release exists, then the service ends with the exit code written in
// DIR\exit-code (0 when there is none). Each change request it takes is a line of DIR\requests.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/job_unit_runner.h"
#include "agent/platform/scm_service_host.h"
#include "base/input_file.h"
#include "base/program_args.h"
#include "base/read_file.h"
#include "base/win32.h"

namespace pelmor::platform {
namespace {

using namespace std::chrono_literals;

// Whether two handles are the same object (Windows 10 and later).
base::win32::SystemFunction<BOOL WINAPI(HANDLE, HANDLE)> procCompareObjectHandles(
    L"kernelbase.dll", "CompareObjectHandles");

bool exists(const std::string& path) { return base::Stat(path).has_value(); }

// Bytes to standard output as they are, with no line-end translation.
void writeOut(std::string_view text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
              nullptr);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const char* nameOf(ServiceCommand command) {
  switch (command) {
    case ServiceCommand::kStop:
      return "stop";
    case ServiceCommand::kShutdown:
      return "shutdown";
    case ServiceCommand::kPreShutdown:
      return "pre-shutdown";
    case ServiceCommand::kInterrogate:
      return "interrogate";
    case ServiceCommand::kPowerEvent:
      return "power-event";
    default:
      return "other";
  }
}

class probeService final : public ServiceHandler {
 public:
  probeService(ScmServiceHost& host, std::string name, std::string dir)
      : host_(host), name_(std::move(name)), dir_(std::move(dir)) {}

  uint32_t Execute(ServiceSession& session) override {
    const ServiceStatus starting{.state = ServiceStatus::kStartPending, .wait_hint = 60000};
    session.Report(starting);
    writeFile(dir_ + "\\pid", std::to_string(::GetCurrentProcessId()));
    writeFile(dir_ + "\\is-service", host_.IsService(name_) ? "yes" : "no");
    bool running = false;
    for (;;) {
      auto [tick, release] = base::WithTimeout(base::Context::Background(), 50ms);
      std::optional<ChangeRequest> request = session.Next(tick);
      release();
      if (!request) {
        if (!running && exists(dir_ + "\\ready")) {
          running = true;
          session.Report({.state = ServiceStatus::kRunning, .controls_accepted = kAcceptStop});
        }
        continue;
      }
      std::ofstream(dir_ + "\\requests", std::ios::app | std::ios::binary)
          << nameOf(request->command) << "\n";
      if (request->command == ServiceCommand::kInterrogate) {
        session.Report(running ? ServiceStatus{.state = ServiceStatus::kRunning,
                                               .controls_accepted = kAcceptStop}
                               : starting);
      }
      if (request->command == ServiceCommand::kStop) break;
    }
    session.Report({.state = ServiceStatus::kStopPending, .check_point = 1, .wait_hint = 20000});
    while (!exists(dir_ + "\\release")) std::this_thread::sleep_for(50ms);
    base::Result<std::string> code = base::ReadFile(dir_ + "\\exit-code");
    return code ? static_cast<uint32_t>(std::strtoul(code->c_str(), nullptr, 10)) : 0;
  }

 private:
  ScmServiceHost& host_;
  const std::string name_, dir_;
};

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return 100;
  const std::string& mode = args[1];
  if (mode == "sleep" && args.size() > 2) {
    ::Sleep(static_cast<DWORD>(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "echo") {
    for (size_t i = 2; i < args.size(); ++i) writeOut(args[i] + "\n");
    return 0;
  }
  if (mode == "inherits" && args.size() > 3) {
    auto* handle = reinterpret_cast<HANDLE>(std::strtoull(args[3].c_str(), nullptr, 10));
    base::win32::UniqueHandle named(
        ::OpenEventW(SYNCHRONIZE, FALSE, base::win32::Wide(args[2]).c_str()));
    auto* same = procCompareObjectHandles.get();
    if (!named.valid() || same == nullptr) return 101;
    writeOut(same(named.get(), handle) ? "held\n" : "absent\n");
    return 0;
  }
  if (mode == "start-unit") {
    JobUnitRunner units;
    base::Result<std::string> started = units.StartTransient(
        base::Context::Background(), std::vector<std::string>(args.begin() + 2, args.end()));
    if (!started) {
      std::cerr << started.error().message();
      return 1;
    }
    return 0;
  }
  if (mode == "service" && args.size() > 3) {
    ScmServiceHost host(100ms);
    probeService service(host, args[2], args[3]);
    base::Status dispatched = host.Dispatch(args[2], service);
    if (!dispatched) {
      std::cerr << dispatched.error().message();
      return 2;
    }
    return 0;
  }
  return 100;
}

}  // namespace
}  // namespace pelmor::platform

int main(int argc, char** argv) {
  return pelmor::platform::run(pelmor::base::ProgramArguments(argc, argv));
}
