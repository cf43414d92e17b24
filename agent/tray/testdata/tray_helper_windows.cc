// The child that the icon's desktop tests start on a Wine desktop, built beside their binary:
//   icon LOG [--open]   the icon's state machine on the Windows shell, with a scripted agent:
//                       it serves; a stop leaves it stopped (its service stopped cleanly), a
//                       start makes it serve with one alert, and the dashboard refuses with
//                       "the dashboard is not here". Each call of the shell, each directive and
//                       each start is a line of LOG as it happens.
//   close LOG           posts WM_CLOSE to the icon's window; writes "closed", or "none", to LOG
//   events              takes the instance, lets two more shells try (one with --open), posts
//                       each event and the notification area's messages to its window, and
//                       prints the events the loop delivered, then what remains after the close
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tray/tray.h"
#include "agent/tray/windows_shell.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/program_args.h"
#include "base/win32.h"
#include "shared/api/submit.h"

namespace pelmor::tray {
namespace {

// Lines appended and flushed one at a time, so that a test reading the file sees each at once.
class logFile {
 public:
  explicit logFile(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}
  ~logFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Line(const std::string& line) {
    std::lock_guard lock(mu_);
    if (file_ == nullptr) return;
    std::fputs((line + "\n").c_str(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  std::FILE* file_;
};

// The Windows shell with every call written to the log.
class loggingShell final : public TrayShell {
 public:
  loggingShell(TrayShell& shell, logFile& log) : shell_(shell), log_(log) {}

  bool TakeInstance(bool open) override {
    const bool first = shell_.TakeInstance(open);
    log_.Line(first ? "instance first" : "instance second");
    return first;
  }
  int IconSize() override { return shell_.IconSize(); }
  void MakeIcons(const std::array<Picture, kIconStates>& pictures) override {
    log_.Line("icons " + std::to_string(pictures[0].w));
    shell_.MakeIcons(pictures);
  }
  void AddIcon(IconState state, std::string_view tip) override {
    log_.Line("add " + std::string(stateName(state)) + " " + std::string(tip));
    shell_.AddIcon(state, tip);
  }
  void ShowIcon(IconState state, std::string_view tip, const std::optional<Toast>& toast) override {
    log_.Line("icon " + std::string(stateName(state)) + " " + std::string(tip));
    if (toast) log_.Line("toast " + toast->text);
    shell_.ShowIcon(state, tip, toast);
  }
  void DeleteIcon() override {
    log_.Line("delete");
    shell_.DeleteIcon();
  }
  int Menu(const std::vector<MenuLine>& lines) override {
    std::string shown = "menu";
    for (const MenuLine& l : lines) shown += " |" + (l.separator ? std::string("-") : l.text);
    log_.Line(shown);
    const int choice = shell_.Menu(lines);
    log_.Line("choice " + std::to_string(choice));
    return choice;
  }
  void Box(std::string_view text) override {
    log_.Line("box " + std::string(text));
    shell_.Box(text);
    log_.Line("box closed");
  }
  base::Status OpenLink(std::string_view link) override {
    log_.Line("open " + std::string(link));
    return shell_.OpenLink(link);
  }
  void Post(ShellEvent event) override { shell_.Post(event); }
  void Run(const std::function<void(ShellEvent)>& on) override { shell_.Run(on); }

 private:
  TrayShell& shell_;
  logFile& log_;
};

// The agent as the test scripts it.
class scriptedAgent {
 public:
  explicit scriptedAgent(logFile& log) : log_(log) {}

  base::Result<api::DirectiveOutcome> Submit(const api::Directive& d) {
    log_.Line("directive " + d.kind);
    std::lock_guard lock(mu_);
    if (d.kind == "stop") {
      serving_ = false;
      return api::Done("", "");
    }
    if (d.kind == "dashboard") return api::Failed("", "the dashboard is not here");
    if (!serving_) return base::Fail(base::Error(api::kErrNoAgent));
    api::LocalStatus s;
    s.serving = true;
    s.attention = alerts_;
    return api::Done("", base::EncodeJson(s).value_or(""));
  }
  base::Status Start() {
    log_.Line("start");
    std::lock_guard lock(mu_);
    serving_ = true;
    alerts_ = 1;
    return {};
  }
  bool Serving() {
    std::lock_guard lock(mu_);
    return serving_;
  }

 private:
  logFile& log_;
  std::mutex mu_;
  bool serving_ = true;
  std::int64_t alerts_ = 0;
};

// The agent's service follows the script: stopped cleanly while the agent does not serve.
class scriptedService final : public platform::Service {
 public:
  explicit scriptedService(bool serving) : serving_(serving) {}
  base::Result<platform::ServiceStatus> Query() override {
    return platform::ServiceStatus{.state = serving_ ? platform::ServiceStatus::kRunning
                                                     : platform::ServiceStatus::kStopped};
  }
  base::Status Start() override { return {}; }
  base::Status SendStop() override { return {}; }

 private:
  const bool serving_;
};

class scriptedServices final : public platform::ServiceControl {
 public:
  explicit scriptedServices(scriptedAgent& agent) : agent_(agent) {}
  base::Result<std::unique_ptr<platform::Service>> Open(std::string_view,
                                                        platform::ServiceAccess) override {
    return std::make_unique<scriptedService>(agent_.Serving());
  }
  base::Status EndProcess(uint32_t) override { return {}; }

 private:
  scriptedAgent& agent_;
};

int icon(const std::string& path, bool open) {
  logFile log(path);
  std::unique_ptr<TrayShell> windows = NewWindowsShell();
  loggingShell shell(*windows, log);
  if (!shell.TakeInstance(open)) return 0;
  scriptedAgent agent(log);
  scriptedServices services(agent);
  Tray tray(TrayDeps{
      .submit = [&agent](const base::Context&, const api::Directive& d) { return agent.Submit(d); },
      .services = services,
      .start = [&agent](const base::Context&) { return agent.Start(); },
      .clock = base::RealClock(),
      .shell = shell,
      .poll_every = std::chrono::seconds(1),
  });
  tray.Run(open, "");
  log.Line("ended");
  return 0;
}

int close(const std::string& path) {
  logFile log(path);
  HWND wnd = ::FindWindowW(kWindowClass, nullptr);
  if (wnd == nullptr) {
    log.Line("none");
    return 0;
  }
  ::PostMessageW(wnd, WM_CLOSE, 0, 0);
  log.Line("closed");
  return 0;
}

// The names of the events, in their order.
constexpr const char* kEventNames[] = {"click",   "menu",      "toast-click", "launch",
                                       "refresh", "restarted", "size",        "close"};

int events() {
  std::unique_ptr<TrayShell> first = NewWindowsShell();
  if (!first->TakeInstance(false)) {
    std::cout << "not the first instance\n";
    return 1;
  }
  HWND wnd = ::FindWindowW(kWindowClass, kWindowTitle);
  // A second start without --open changes nothing; with it, the first begins the launch.
  std::cout << "second " << NewWindowsShell()->TakeInstance(false) << " "
            << NewWindowsShell()->TakeInstance(true) << "\n";
  // What the notification area sends with version 4: the event in the low word, the icon's id
  // in the high one; others (a mouse move) are no event.
  ::PostMessageW(wnd, kMsgIcon, 0, MAKELPARAM(WM_MOUSEMOVE, 1));
  ::PostMessageW(wnd, kMsgIcon, 0, MAKELPARAM(1025, 1));  // NIN_KEYSELECT
  for (ShellEvent e :
       {ShellEvent::kClick, ShellEvent::kMenu, ShellEvent::kToastClick, ShellEvent::kRefresh,
        ShellEvent::kShellRestarted, ShellEvent::kSizeChanged}) {
    first->Post(e);
  }
  ::PostMessageW(wnd, 0x02E0, 0, 0);  // WM_DPICHANGED
  first->Post(ShellEvent::kClose);
  std::string seen;
  first->Run([&](ShellEvent e) {
    seen += std::string(seen.empty() ? "" : " ") + kEventNames[static_cast<int>(e)];
    // The settings' change comes as Windows sends it, from inside the loop.
    if (e == ShellEvent::kLaunch) ::SendMessageW(wnd, WM_SETTINGCHANGE, 0, 0);
  });
  std::cout << seen << "\n";
  // The window went with the close; the instance goes with the shell.
  std::cout << "window " << (::FindWindowW(kWindowClass, kWindowTitle) != nullptr) << "\n";
  first.reset();
  std::cout << "again " << NewWindowsShell()->TakeInstance(false) << "\n";
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "events") return events();
  if (args.size() >= 3 && args[1] == "icon")
    return icon(args[2], args.size() > 3 && args[3] == "--open");
  if (args.size() == 3 && args[1] == "close") return close(args[2]);
  std::cerr << "tray helper: unknown words\n";
  return 2;
}

}  // namespace
}  // namespace pelmor::tray

int main(int argc, char** argv) {
  return pelmor::tray::run(pelmor::base::ProgramArguments(argc, argv));
}
