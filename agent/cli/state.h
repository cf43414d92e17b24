// What the command line knows of this machine: its files and its service layers. The program's
// entry sets it once from the data folder before calling Main; the verbs only read it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/host/core/config.h"
#include "agent/host/service/stop.h"
#include "agent/platform/service_control.h"
#include "agent/reportcard/host_reader.h"
#include "agent/reportcard/platform_texts.h"
#include "agent/selfupdate/layout.h"
#include "agent/selfupdate/task_scheduler.h"
#include "base/runner.h"

namespace pelmor::cli {

struct State {
  // The agent's build version; empty in a build without one.
  std::string version = {};

  // The data folder; empty: not checked (a test that names each file).
  std::string data_folder = {};
  // Files of the data folder.
  std::string app_cache_dir = {};         // one manifest per installed app
  std::string guest_release_record = {};  // the running VM release's manifest
  std::string log_dir = {};               // the capped logs and the console capture
  std::string config_env = {};            // the node configuration
  std::string alert_store = {};           // the alert record
  std::string admin_sock = {};            // the admin socket when ADMIN_SOCK is unset
  std::string update_base = {};           // the committed agent's folder
  std::string update_run_dir = {};        // the folder the update messages pass through

  // The machine's layers, built by the entry.
  std::function<host::Config()> config = {};     // the agent's configuration
  platform::ServiceControl* services = nullptr;  // the node's services
  host::StopNode stop_node = {};                 // stop through the service manager
  host::AgentStarter start_agent = {};           // start of the agent and its warden
  // The update task of the layout an update names.
  std::function<std::unique_ptr<selfupdate::TaskScheduler>(const selfupdate::Layout&)> tasks = {};
  reportcard::HostReader* reader = nullptr;  // the machine's own live facts
  const reportcard::PlatformTexts* texts = nullptr;
  base::CommandRunner* runner = nullptr;  // stty, for the debug shell's raw terminal
  int input_fd = 0;                       // the debug shell's standard input
};

// Sets the state; the entry calls it once, before Main (tests call it per case).
void SetState(State state);
const State& state();

}  // namespace pelmor::cli
