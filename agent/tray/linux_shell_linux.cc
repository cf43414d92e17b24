/*
 * Tells the clients of a Unix socket what the icon shows and turns the lines they send into
 * events. Each client has a task that reads its lines; command posts what they mean to events_,
 * which Run empties on its caller's thread, or to choices_, on which Menu waits. Outgoing lines
 * all pass through broadcast, and clients_mu_ guards both the client list and the icon line kept
 * for newcomers. TakeInstance has to succeed first, since it opens the socket and starts serve.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/tray/linux_shell.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/parse_int.h"
#include "base/process.h"

namespace pelmor::tray {
namespace {

// The longest line a client may send.
constexpr std::size_t kLineCap = 4096;
// How long a client may take to read a line before it is dropped, so a stuck client never
// holds the icon.
constexpr base::Duration kWriteBound = std::chrono::seconds(1);
constexpr base::Duration kOpenerBound = std::chrono::seconds(30);

struct toastLine {
  std::string title;
  std::string text;
  std::string icon;  // "info" or "warning"
};
PELMOR_JSON_FIELDS(toastLine, (title, "title"), (text, "text"), (icon, "icon"));

struct menuEntry {
  std::string text;
  std::int64_t command = 0;
  bool is_default = false;
  bool greyed = false;
  bool separator = false;
};
// The command is sent even when it is 0, because it is the number a client answers with in "choose
// N".
PELMOR_JSON_FIELDS(menuEntry, (text, "text", kOmitEmpty), (command, "command"),
                   (is_default, "default", kOmitEmpty), (greyed, "greyed", kOmitEmpty),
                   (separator, "separator", kOmitEmpty));

struct shellLine {
  std::string kind{};
  std::string state{};
  std::string tip{};
  std::optional<toastLine> toast{};
  std::int64_t size = 0;
  std::optional<std::vector<menuEntry>> menu{};
  std::string text{};
};
PELMOR_JSON_FIELDS(shellLine, (kind, "kind"), (state, "state", kOmitEmpty),
                   (tip, "tip", kOmitEmpty), (toast, "toast", kOmitEmpty),
                   (size, "size", kOmitEmpty), (menu, "menu", kOmitEmpty),
                   (text, "text", kOmitEmpty));

// The line break ends the message for the reader; breaks inside a text are escaped by JSON, so one
// message stays one line. A line that cannot be encoded becomes an empty string.
std::string encode(const shellLine& line) {
  base::Result<std::string> text = base::EncodeJson(line);
  return text ? *text + "\n" : std::string();
}

std::string iconLine(IconState state, std::string_view tip, const std::optional<Toast>& toast) {
  shellLine line{.kind = "icon", .state = std::string(stateName(state)), .tip = std::string(tip)};
  if (toast) {
    line.toast = toastLine{toast->title, toast->text,
                           toast->icon == ToastIcon::kWarning ? "warning" : "info"};
  }
  return encode(line);
}

}  // namespace

std::string RuntimeFolder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return "/run/user/" + std::to_string(::geteuid());
}

LinuxShell::LinuxShell(LinuxShellOptions options)
    : options_(std::move(options)),
      size_(options_.icon_size),
      stop_(base::WithCancel(base::Context::Background())) {}

// The cancel and the closes come before the wait: serve sits in Accept and each client task in a
// read, and the wait would last as long as they do.
LinuxShell::~LinuxShell() {
  stop_.second();
  listener_.Close();
  {
    std::lock_guard lock(clients_mu_);
    for (const auto& c : clients_) c->Close();
  }
  tasks_.Wait();
}

std::string LinuxShell::SocketPath() const {
  return options_.folder + "/" + std::string(kSocketName);
}

// False tells the caller not to go on as the icon, whether another one holds the lock or the
// folder, the lock file or the socket could not be had.
bool LinuxShell::TakeInstance(bool open) {
  if (::mkdir(options_.folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const std::string lock_path = options_.folder + "/" + std::string(kLockName);
  base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  // The kernel drops this lock when the process ends, even by a crash, so a lock file left on disk
  // does not block the next start. LOCK_NB makes a second start fail at once instead of waiting
  // for the first to end.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!open) return false;
    // The first icon is there: it begins the launch as though it had been started with --open.
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), kWriteBound);
    base::Result<base::Connection> conn = base::DialUnix(ctx, SocketPath());
    if (conn) (void)conn->WriteAll(ctx, "launch\n");
    release();
    return false;
  }
  // The lock lasts as long as this descriptor, so it moves into the shell; left in the local
  // variable it would be released on return.
  lock_ = std::move(fd);
  // The lock says no icon serves the socket: one left behind is stale.
  ::unlink(SocketPath().c_str());
  base::Result<base::Listener> listener = base::Listener::ListenUnix(SocketPath());
  if (!listener) return false;
  ::chmod(SocketPath().c_str(), 0600);
  listener_ = std::move(*listener);
  tasks_.Go([this] { serve(stop_.first); });
  return true;
}

void LinuxShell::serve(const base::Context& ctx) {
  for (;;) {
    base::Result<base::Connection> conn = listener_.Accept(ctx);
    if (!conn) return;
    // Only the icon's own user (and root) may click it.
    base::Result<base::Connection::Peer> peer = conn->PeerCredentials();
    if (!peer || (peer->uid != ::geteuid() && peer->uid != 0)) continue;
    auto shared = std::make_shared<base::Connection>(std::move(*conn));
    tasks_.Go([this, ctx, shared] { client(ctx, shared); });
  }
}

// Joining the list and hearing the last icon happen under one lock, so no broadcast can reach the
// client ahead of that older state.
void LinuxShell::client(const base::Context& ctx, std::shared_ptr<base::Connection> conn) {
  {
    std::lock_guard lock(clients_mu_);
    clients_.push_back(conn);
    if (!last_icon_.empty()) {
      conn->SetWriteDeadline(std::chrono::steady_clock::now() + kWriteBound);
      (void)conn->WriteAll(ctx, last_icon_);
    }
  }
  base::LineReader lines(*conn, 256, kLineCap);
  for (;;) {
    base::Result<std::string> line = lines.Next(ctx);
    if (!line) break;
    command(*line);
  }
  // When broadcast has already dropped this client, the removal finds nothing and does no harm.
  std::lock_guard lock(clients_mu_);
  clients_.remove(conn);
  conn->Close();
}

// Runs on a client's task, so it leaves all handling to the mailboxes. Lines it does not know are
// ignored.
void LinuxShell::command(const std::string& line) {
  static const std::vector<std::pair<std::string_view, ShellEvent>> kWords = {
      {"click", ShellEvent::kClick},
      {"menu", ShellEvent::kMenu},
      {"toast-click", ShellEvent::kToastClick},
      {"launch", ShellEvent::kLaunch},
      {"restart", ShellEvent::kShellRestarted},
      {"close", ShellEvent::kClose},
  };
  for (const auto& [word, event] : kWords) {
    if (line == word) {
      Post(event);
      return;
    }
  }
  std::string_view text(line);
  if (text.starts_with("choose ")) {
    if (std::optional<int64_t> n = base::ParseInt64(text.substr(7)); n) {
      choices_.Post(static_cast<int>(*n));
    }
  } else if (text.starts_with("size ")) {
    // "size 24" parses the "24" after the five characters of the prefix; "size 0" and "size 513"
    // are out of range and change nothing. The size is stored before the event is posted, so that
    // whoever handles the event reads the new one.
    if (std::optional<int64_t> n = base::ParseInt64(text.substr(5)); n && *n > 0 && *n <= 512) {
      size_ = static_cast<int>(*n);
      Post(ShellEvent::kSizeChanged);
    }
  }
}

// The lock is held while writing, so lines from different threads reach the clients whole and in
// one order. The price is that each stuck client can delay the caller, and others waiting for the
// lock, by up to kWriteBound: three of them, about three seconds.
void LinuxShell::broadcast(const std::string& line, bool icon) {
  std::lock_guard lock(clients_mu_);
  if (icon) last_icon_ = line;
  for (auto it = clients_.begin(); it != clients_.end();) {
    (*it)->SetWriteDeadline(std::chrono::steady_clock::now() + kWriteBound);
    if ((*it)->WriteAll(stop_.first, line)) {
      ++it;
      continue;
    }
    (*it)->Close();
    it = clients_.erase(it);
  }
}

void LinuxShell::MakeIcons(const std::array<Picture, kIconStates>& pictures) {
  broadcast(encode({.kind = "icons", .size = pictures[0].w}));
}

void LinuxShell::AddIcon(IconState state, std::string_view tip) {
  broadcast(iconLine(state, tip, std::nullopt), true);
}

void LinuxShell::ShowIcon(IconState state, std::string_view tip,
                          const std::optional<Toast>& toast) {
  // A late client is told the state, not a toast that is already past.
  broadcast(iconLine(state, tip, toast));
  std::lock_guard lock(clients_mu_);
  last_icon_ = iconLine(state, tip, std::nullopt);
}

void LinuxShell::DeleteIcon() {
  broadcast(encode({.kind = "delete"}));
  // Otherwise a client that connects later would be told of an icon that is gone.
  std::lock_guard lock(clients_mu_);
  last_icon_.clear();
}

// Blocks its caller until a choice comes, the shell closes or stop_ is cancelled; events posted
// meanwhile wait in events_.
int LinuxShell::Menu(const std::vector<MenuLine>& lines) {
  // A choice sent while no menu was open would otherwise be taken as the answer to this one.
  while (choices_.TryReceive()) {
  }
  std::vector<menuEntry> entries;
  for (const MenuLine& l : lines) {
    entries.push_back({l.text, l.command, l.is_default, l.greyed, l.separator});
  }
  broadcast(encode({.kind = "menu", .menu = std::move(entries)}));
  std::optional<int> choice = choices_.Receive(stop_.first);
  if (!choice) return kCmdNone;
  // Only a command the menu offered counts.
  for (const MenuLine& l : lines) {
    if (!l.separator && !l.greyed && l.command == *choice) return *choice;
  }
  return kCmdNone;
}

void LinuxShell::Box(std::string_view text) {
  broadcast(encode({.kind = "box", .text = std::string(text)}));
}

// The link is added as one argument after the opener's own words. The call waits for the opener to
// end, up to kOpenerBound, so it does not belong on the thread that runs the event loop.
base::Status LinuxShell::OpenLink(std::string_view link) {
  if (options_.opener.empty()) return base::Fail(base::Error("no program opens links here"));
  std::vector<std::string> argv = options_.opener;
  argv.emplace_back(link);
  auto [ctx, release] = base::WithTimeout(stop_.first, kOpenerBound);
  base::Result<std::string> out = base::RunChecked(ctx, argv);
  release();
  if (!out) return base::Fail(out.error());
  return {};
}

void LinuxShell::Post(ShellEvent event) {
  events_.Post(event);
  // A menu still open is dismissed, so that the close reaches Run.
  if (event == ShellEvent::kClose) choices_.Post(kCmdNone);
}

// The close is passed to the handler before the loop ends, so the handler can still remove the
// icon; events queued behind it are not delivered.
void LinuxShell::Run(const std::function<void(ShellEvent)>& on) {
  for (;;) {
    std::optional<ShellEvent> event = events_.Receive(base::Context::Background());
    if (!event) return;
    on(*event);
    if (*event == ShellEvent::kClose) return;
  }
}

}  // namespace pelmor::tray
