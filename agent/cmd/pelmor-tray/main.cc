// pelmor-tray: the household's icon for the agent on this computer, one per user. With --open
// as its first argument it opens the dashboard once the agent serves, starting the agent first
// when it is down. It prints nothing and always ends with status 0. On Windows it is the
// notification-area icon of a hidden window; on Linux its icon and menu are lines on a control
// socket in the user's runtime folder (the headless shell), and links go to
// PELMOR_TRAY_OPENER, or xdg-open.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/core/config.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/stop.h"
#include "agent/selfupdate/layout.h"
#include "agent/tray/desktop.h"
#include "agent/tray/tray.h"
#include "base/clock.h"
#include "base/executable.h"
#include "base/log.h"
#include "base/program_args.h"
#include "base/stop_signals.h"
#include "shared/api/submit.h"

int main(int argc, char** argv) {
  using namespace pelmor;
  base::BlockStopSignals();
  const std::vector<std::string> args = base::ProgramArguments(argc, argv);
  // Only the first argument counts, and only written exactly so.
  const bool open = args.size() > 1 && args[1] == "--open";
  std::unique_ptr<tray::TrayShell> shell = tray::ThisDesktop();
  if (!shell->TakeInstance(open)) return 0;

  const std::string sock = host::ConfigFromEnv().admin_sock;
  const host::DataFolder data = host::DataFolder::ThisMachine();
  host::NodeServicesOnDemand node(data);
  // The installed layout at its defaults: this machine's data folder.
  const selfupdate::Layout layout = selfupdate::New("", "");
  const base::Logf discard([](std::string_view) {});
  const char* username = std::getenv("USERNAME");
  tray::TrayDeps deps{
      .submit = [&sock](const base::Context& ctx,
                        const api::Directive& d) { return api::Submit(ctx, sock, d); },
      .services = node,
      .start =
          [&node, &discard, &data](const base::Context& ctx) {
            return host::Start(
                ctx, discard,
                [&](const base::Context& c) -> base::Status {
                  base::Result<host::NodeServices*> n = node.get();
                  if (!n) return base::Fail(n.error());
                  return host::StartAgent(c, **n, discard);
                },
                data);
          },
      .clock = base::RealClock(),
      .shell = *shell,
      .next_path = layout.NextPath(),
      .prev_path = layout.PrevPath(),
      .ask = {.language = tray::UserLanguage(),
              .name = tray::UserDisplayName(),
              .username = username != nullptr ? username : ""},
  };
  // Without its own path the program never notices its replacement.
  const std::string exe = base::Executable().value_or("");
  bool relaunch = false;
  {
    tray::Tray icon(deps);
    relaunch = base::UntilStopSignal([&](const base::Context& ctx) {
      base::CancelRegistration on_stop =
          ctx.OnCancel([&] { shell->Post(tray::ShellEvent::kClose); });
      return icon.Run(open, exe);
    });
  }
  // The instance's lock goes first, so that the new program is the icon.
  shell.reset();
  if (relaunch && !exe.empty()) tray::StartAgain(exe);
  return 0;
}
