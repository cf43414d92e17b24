// The verbs' bodies, each the `run` of its row: (context, the words after the verb, output,
// error output) to the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"

namespace pelmor::cli {

using Words = std::vector<std::string>;

int runAlerts(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runLogs(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runDoctor(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runApp(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runHandover(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runDashboard(const base::Context& ctx, const Words& words, std::ostream& out,
                 std::ostream& err);
int runBackup(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runConfig(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
// Gives 0 even when the VM's release record is missing or damaged; an extra word gives 2.
int runVersion(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runRescue(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
// Two routes: the bare verb starts the update task and reports the verdict it leaves, while `-vm`
// sends an update-vm directive to the running agent.
int runUpdate(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
// Asks the agent first and waits for its service to stop; with no answer it uses
// `state().stop_node`. A refusal or a denied socket gives 1 without that fallback.
int runStop(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
// Works through `state().start_agent` and takes no `-sock`, as there may be no agent to talk to
// yet.
int runStart(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);
int runDebug(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err);

}  // namespace pelmor::cli
