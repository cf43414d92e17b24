// The words `install` and `uninstall` of pelmor-agent: arguments, the administrator check, the
// readiness check before installing, the confirmation and result dialogs of an uninstall started
// from Windows, the elevated re-launch, what is printed and the exit codes. The real work is the
// installer's operations, handed in.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "agent/host/core/data_folder.h"
#include "agent/host/install/desktop.h"
#include "agent/host/core/environment.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

// Installed, but Windows must restart before the agent can start.
inline constexpr int kExitRestartRequired = 3010;

// Where the household asks for help when an uninstall did not finish.
inline constexpr char kDiscussionPage[] = "https://pelmor.org/discuss";

// The installer's operations. `say` shows the household one line; `log` is the standard log.
struct InstallerOps {
  std::function<base::Status(const base::Context&, const base::Logf& say, const base::Logf& log)>
      install;
  std::function<base::Status(const base::Context&, const base::Logf& say)> install_wait;
  std::function<base::Status(const base::Context&, bool delete_data, const base::Logf& report,
                             const base::Logf& log)>
      uninstall;
};

struct InstallCommandDeps {
  InstallerOps ops;
  Elevation& elevation;
  Console& console;
  Dialogs& dialogs;
  // The suitability check, printing every check to the output: false when one refuses.
  std::function<bool(const base::Context&, std::ostream&)> suitable;
  // Whether Windows owes the install a restart (InstallOwesRestart).
  std::function<bool()> owes_restart;
  Environment& env;
  DataFolder folder;
  std::ostream& out;
  std::ostream& err;
  base::Logf log;
};

// `install` with the words after it; `ctx` is the command's, which SIGTERM and SIGINT cancel.
int runInstall(const base::Context& ctx, const std::vector<std::string>& args,
               InstallCommandDeps& d);
// `uninstall` with the words after it.
int runUninstall(const std::vector<std::string>& args, InstallCommandDeps& d);
// The same uninstall re-launched with administrator rights; its exit code.
int uninstallElevated(const std::vector<std::string>& args, InstallCommandDeps& d);
// The final box's text after an uninstall that reported `lines`.
std::string uninstalled(const std::vector<std::string>& lines, bool delete_data,
                        const base::Status& result, const DataFolder& folder);
// The confirmation: a task dialog, or a Yes/No box where there is none.
TaskDialogAnswer confirmUninstall(Dialogs& dialogs, const std::string& instruction,
                                  const std::string& content, const std::string& check,
                                  bool ticked);
// A box whose single line feeds flow (double ones stay paragraph breaks); the pressed button.
int messageBox(Dialogs& dialogs, std::string_view text, uint32_t style);

}  // namespace pelmor::host
