// The icon's state machine: the polling task and its readings, the refresh with its one toast,
// the menu, opening the dashboard signed in, stopping and starting the agent, the
// open-when-ready launch, and the relaunch after an update replaced the program. It reaches the
// agent through a submitter, its service through ServiceControl, the start through a starter,
// the desktop through a TrayShell; so the same machine runs under every shell and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/platform/service_control.h"
#include "agent/tray/file_identity.h"
#include "agent/tray/tray_shell.h"
#include "agent/tray/view.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/time.h"
#include "base/wake.h"
#include "shared/api/directive.h"

namespace pelmor::tray {

// One directive to the agent's admin socket, one outcome back.
using Submitter =
    std::function<base::Result<api::DirectiveOutcome>(const base::Context&, const api::Directive&)>;
// The start of the agent (its report lines discarded).
using Starter = std::function<base::Status(const base::Context&)>;

// The dashboard request's payload: who asks, in the keys' written order.
struct DashboardAsk {
  std::string language;
  std::string name;
  std::string username;
};
PELMOR_JSON_FIELDS(DashboardAsk, (language, "language"), (name, "name"), (username, "username"));

inline constexpr std::string_view kAgentService = "pelmor-agent";
inline constexpr base::Duration kPollEvery = std::chrono::seconds(5);
inline constexpr base::Duration kReadBound = std::chrono::seconds(5);
inline constexpr base::Duration kOpenBound = std::chrono::seconds(30);
inline constexpr base::Duration kActBound = std::chrono::seconds(120);

struct TrayDeps {
  Submitter submit;
  platform::ServiceControl& services;
  Starter start;
  base::Clock& clock;
  TrayShell& shell;
  // The layout's update files: the staged agent and the replaced one.
  std::string next_path{};
  std::string prev_path{};
  DashboardAsk ask{};
  base::Duration poll_every = kPollEvery;
};

class Tray {
 public:
  explicit Tray(TrayDeps deps);
  // Ends the tasks' waits and joins them.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The icon's life once the instance is taken: size and add it, poll, begin the launch with
  // `open`, and run the shell until it closes. True when `exe` (the program's own path) was
  // replaced meanwhile and the new program is to start.
  bool Run(bool open, const std::string& exe);

  // The steps, each as the icon runs it.
  Reading read(const base::Context& ctx);
  // Bookkeeping of one reading (clears `pending` when done, toast candidates, `prev`, `last`,
  // the launch's step), then a refresh is posted.
  void record(Reading r);
  // Whether `exe` is no longer the file that started (`started`) and the update has committed.
  bool replaced(const std::string& exe, const std::optional<FileIdentity>& started) const;
  void handle(ShellEvent event);
  bool size();
  void add();
  void refresh();
  void menu();
  void openOr(const std::function<void(const std::string&)>& report);
  void act(const std::string& word);
  void say(const std::string& text);
  void box(const std::string& text);
  void begin();
  void launchStep(const Reading& r);  // with mu_ held
  void launchStartIt();
  // Wakes the polling task for an early reading.
  void wake() { wake_.Notify(); }
  bool woken() { return wake_.TryConsume(); }
  // Joins the action tasks started so far (tests).
  void waitTasks() { tasks_.Wait(); }

  // The fields under mu_, copied.
  struct Fields {
    Reading last;
    std::optional<api::LocalStatus> prev;
    std::string pending, note, offer;
    std::int64_t toast_n = 0;
    bool launching = false;
    int launch_start = 0;
    bool launch_noted = false;
  };
  Fields fields();

 private:
  void poll(const base::Context& ctx, const std::string& exe,
            const std::optional<FileIdentity>& started);
  void go(std::function<void()> task) { tasks_.Go(std::move(task)); }

  TrayDeps deps_;
  int px_ = 0;  // the shell's thread only
  bool relaunch_ = false;
  base::Wake wake_;
  // Ends the waits of the tasks when the icon ends.
  std::pair<base::Context, base::CancelFunc> stop_;

  std::mutex mu_;
  Reading last_;
  std::optional<api::LocalStatus> prev_;
  std::string pending_;
  std::int64_t toast_n_ = 0;
  std::string note_;
  std::string offer_;
  std::optional<base::SteadyTime> launch_at_;
  int launch_start_ = 0;
  bool launch_noted_ = false;

  base::TaskGroup tasks_;  // last: joined before the fields go
};

}  // namespace pelmor::tray
