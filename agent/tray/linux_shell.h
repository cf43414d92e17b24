// The icon's shell on Linux, without a desktop of its own: every change of the icon, every menu
// and message is one JSON line on a control socket in the user's runtime folder, and the lines a
// client writes back are the user's clicks and choices. A lock file beside the socket keeps one
// icon per user; a second start with --open asks the first for the launch over the socket.
//
// Lines out: {"kind":"icons","size":N}, {"kind":"icon","state":..,"tip":..[,"toast":{..}]},
// {"kind":"menu","menu":[..]}, {"kind":"box","text":..}, {"kind":"delete"}. Lines in: click,
// menu, toast-click, launch, restart, size N, choose N, close.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tray/tray_shell.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/listener.h"
#include "base/mailbox.h"
#include "base/task_group.h"
#include "base/unique_fd.h"

namespace pelmor::tray {

inline constexpr std::string_view kSocketName = "pelmor-tray.sock";
inline constexpr std::string_view kLockName = "pelmor-tray.lock";

// The user's runtime folder: XDG_RUNTIME_DIR, else /run/user/<uid>.
std::string RuntimeFolder();

struct LinuxShellOptions {
  std::string folder;               // holds the socket and the lock file
  std::vector<std::string> opener;  // the program (and its first words) a link is given to
  int icon_size = 16;
};

class LinuxShell final : public TrayShell {
 public:
  explicit LinuxShell(LinuxShellOptions options);
  // Closes the socket (removing it) and then the lock.
  ~LinuxShell() override;

  std::string SocketPath() const;

  bool TakeInstance(bool open) override;
  int IconSize() override { return size_.load(); }
  void MakeIcons(const std::array<Picture, kIconStates>& pictures) override;
  void AddIcon(IconState state, std::string_view tip) override;
  void ShowIcon(IconState state, std::string_view tip, const std::optional<Toast>& toast) override;
  void DeleteIcon() override;
  int Menu(const std::vector<MenuLine>& lines) override;
  // Written and not waited for: nobody may be there to close it.
  void Box(std::string_view text) override;
  base::Status OpenLink(std::string_view link) override;
  void Post(ShellEvent event) override;
  void Run(const std::function<void(ShellEvent)>& on) override;

 private:
  void serve(const base::Context& ctx);
  void client(const base::Context& ctx, std::shared_ptr<base::Connection> conn);
  void command(const std::string& line);
  // Sends `line` to every client; `icon` keeps it as the state a new client is told first.
  void broadcast(const std::string& line, bool icon = false);

  const LinuxShellOptions options_;
  std::atomic<int> size_;
  base::UniqueFd lock_;
  base::Listener listener_;
  base::Mailbox<ShellEvent> events_;
  base::Mailbox<int> choices_;
  // Ends the waits of the socket's tasks and of an open menu.
  std::pair<base::Context, base::CancelFunc> stop_;

  std::mutex clients_mu_;
  std::list<std::shared_ptr<base::Connection>> clients_;
  std::string last_icon_;

  base::TaskGroup tasks_;  // last: joined first
};

}  // namespace pelmor::tray
