// pelmor-tray: the household's icon for the agent on this computer, one per user. With --open
// as its first argument it opens the dashboard once the agent serves, starting the agent first
// when it is down. It prints nothing and always ends with status 0. On Linux its icon and menu
// are lines on a control socket in the user's runtime folder (the headless shell); links go to
// PELMOR_TRAY_OPENER, or xdg-open.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/core/config.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/stop.h"
#include "agent/selfupdate/layout.h"
#include "agent/tray/linux_shell.h"
#include "agent/tray/tray.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/stop_signals.h"
#include "shared/api/submit.h"

namespace pelmor {
namespace {

// The user's full name from the account's comment field, empty when it has none.
std::string displayName() {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_gecos == nullptr) {
    return "";
  }
  std::string gecos(pw.pw_gecos);
  return gecos.substr(0, gecos.find(','));
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The program's own file, to notice an update that replaced it.
std::string ownPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  using namespace pelmor;
  base::BlockStopSignals();
  const bool open = argc > 1 && std::string_view(argv[1]) == "--open";
  const std::string opener = env("PELMOR_TRAY_OPENER");
  auto shell = std::make_unique<tray::LinuxShell>(tray::LinuxShellOptions{
      .folder = tray::RuntimeFolder(), .opener = {opener.empty() ? "xdg-open" : opener}});
  if (!shell->TakeInstance(open)) return 0;

  const std::string sock = host::ConfigFromEnv().admin_sock;
  host::NodeServicesOnDemand node(host::DataFolder::ThisMachine());
  const selfupdate::Layout layout = selfupdate::New("", "");
  const base::Logf discard([](std::string_view) {});
  tray::TrayDeps deps{
      .submit = [&sock](const base::Context& ctx,
                        const api::Directive& d) { return api::Submit(ctx, sock, d); },
      .services = node,
      .start =
          [&node, &discard](const base::Context& ctx) {
            return host::Start(
                ctx, discard,
                [&](const base::Context& c) -> base::Status {
                  base::Result<host::NodeServices*> n = node.get();
                  if (!n) return base::Fail(n.error());
                  return host::StartAgent(c, **n, discard);
                },
                host::DataFolder::ThisMachine());
          },
      .clock = base::RealClock(),
      .shell = *shell,
      .next_path = layout.NextPath(),
      .prev_path = layout.PrevPath(),
      .ask = {.language = tray::language(env("LANG")),
              .name = displayName(),
              .username = env("USERNAME")},
  };
  const std::string exe = ownPath();
  bool relaunch = false;
  {
    tray::Tray icon(deps);
    relaunch = base::UntilStopSignal([&](const base::Context& ctx) {
      base::CancelRegistration on_stop =
          ctx.OnCancel([&] { shell->Post(tray::ShellEvent::kClose); });
      return icon.Run(open, exe);
    });
  }
  // The socket and the lock go first, so that the new program is the icon.
  shell.reset();
  if (relaunch && !exe.empty()) {
    // The new program takes this process's place, with no arguments.
    char* const args[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execv(exe.c_str(), args);
  }
  return 0;
}
