/*
 * Keeps the icon in step with the agent and carries the user's wishes back to it. A polling task
 * reads the agent's status every poll_every, or sooner when wake_ is notified; record stores the
 * reading under mu_ and posts kRefresh, and handle, called from the shell's loop, draws the icon
 * from what is stored. Opening, stopping and starting report trouble through note_ or, during a
 * launch, a box. A launch has no loop of its own: begin notes the time, and each later reading
 * moves it on through launchStep.
 */
#include "agent/tray/tray.h"

#include "agent/tray/art.h"
#include "shared/api/submit.h"

namespace pelmor::tray {
namespace {

// The opened link: the first line of the agent's answer, when it is an absolute http or https
// URL with a host. The shell hands it to the system's opener, which would as readily run a
// program, open a file or follow another scheme, so nothing else passes.
std::optional<std::string> webLink(std::string_view detail) {
  std::string_view link = detail.substr(0, detail.find('\n'));
  // The agent's links are ASCII; white space and control characters, Unicode's included, never
  // pass.
  for (unsigned char c : link) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  // Stays empty for any other scheme, an upper-case one included, so that the host check below
  // turns the link away.
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (link.size() > scheme.size() && link.substr(0, scheme.size()) == scheme) {
      rest = link.substr(scheme.size());
    }
  }
  // The authority ends at the first of "/?#"; the host is what follows any user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(
      authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  host = host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
  if (host.empty() || host == "[]") return std::nullopt;
  return std::string(link);
}

}  // namespace

Tray::Tray(TrayDeps deps)
    : deps_(std::move(deps)), stop_(base::WithCancel(base::Context::Background())) {
  // Until the first reading the icon says the agent is starting.
  last_.err = base::Error(api::kErrNoAgent);
}

Tray::~Tray() {
  stop_.second();
  tasks_.Wait();
}

Tray::Fields Tray::fields() {
  std::lock_guard lock(mu_);
  return Fields{
      last_,         prev_,        pending_, note_, offer_, toast_n_, launch_at_.has_value(),
      launch_start_, launch_noted_};
}

bool Tray::Run(bool open, const std::string& exe) {
  // Taken before the polling begins, as the mark that later looks at the same path are compared
  // with.
  const std::optional<FileIdentity> started = identityOf(exe);
  size();
  add();
  auto [ctx, cancel] = base::WithCancel(stop_.first);
  base::TaskGroup poller;
  poller.Go([this, ctx = ctx, &exe, &started] { poll(ctx, exe, started); });
  if (open) begin();
  deps_.shell.Run([this](ShellEvent e) { handle(e); });
  cancel();
  // The poller refers to exe and started in this call, so it must end before Run returns. It also
  // ends before the wait on tasks_, because its readings can set off launch work, and before
  // relaunch_ is read, which it writes without a lock.
  poller.Wait();
  stop_.second();
  tasks_.Wait();
  return relaunch_;
}

void Tray::poll(const base::Context& ctx, const std::string& exe,
                const std::optional<FileIdentity>& started) {
  while (!ctx.Done()) {
    record(read(ctx));
    if (replaced(exe, started)) {
      relaunch_ = true;
      deps_.shell.Post(ShellEvent::kClose);
      return;
    }
    (void)wake_.WaitUntil(std::chrono::steady_clock::now() + deps_.poll_every, ctx);
  }
}

// A reading is one of three things: err when no answer came, refusal when the answer was not a
// usable status, or the status itself. Only without an answer are the service and the update files
// looked at, to tell a stopped agent from one that is being updated.
Reading Tray::read(const base::Context& ctx) {
  Reading r;
  auto [rctx, release] = base::WithTimeout(ctx, kReadBound);
  base::Result<api::DirectiveOutcome> o = deps_.submit(rctx, api::Directive{"", "status", ""});
  release();
  if (!o) {
    r.err = o.error();
    base::Result<bool> stopped = platform::ServiceStopped(deps_.services, kAgentService);
    // A failed query of the service does not count as stopped.
    r.down = stopped && *stopped;
    r.update = present(deps_.next_path) || present(deps_.prev_path);
    return r;
  }
  if (o->state != api::kStateDone) {
    r.refusal = o->detail;
    return r;
  }
  base::Result<api::LocalStatus> status = base::DecodeJson<api::LocalStatus>(o->detail);
  if (!status) {
    r.refusal = "Pelmor answered in a way this icon does not read: " + status.error().message();
    return r;
  }
  r.status = std::move(*status);
  return r;
}

void Tray::record(Reading r) {
  {
    std::lock_guard lock(mu_);
    // A stop is over only when the agent is silent and its service is stopped; a start is over
    // with any answer, even a refusal.
    if ((pending_ == "stop" && r.err && r.down) || (pending_ == "start" && !r.err)) {
      pending_.clear();
    }
    r.pending = pending_;
    const bool answered = !r.err && r.refusal.empty();
    // The toast carries the new total, not the increase: going from 1 to 3 sets 3. The first
    // answer has nothing to be compared with, so alerts that were already there raise no toast.
    if (!r.err && prev_ && prev_->attention < r.status.attention) toast_n_ = r.status.attention;
    if (answered && prev_) {
      if (std::string offer = newOffer(prev_->updates, r.status.updates); !offer.empty()) {
        offer_ = std::move(offer);
      }
    }
    // Readings without a usable status leave prev_ alone, so alerts that arrive across an outage
    // are still noticed against the last good one.
    if (answered) prev_ = r.status;
    last_ = r;
    launchStep(r);
  }
  deps_.shell.Post(ShellEvent::kRefresh);
}

// While a file is present at prev_path the answer stays no, and the next pass asks again. An exe
// that could not be examined at the start never counts as replaced.
bool Tray::replaced(const std::string& exe, const std::optional<FileIdentity>& started) const {
  std::optional<FileIdentity> now = identityOf(exe);
  return now && started && *now != *started && !present(deps_.prev_path);
}

void Tray::handle(ShellEvent event) {
  switch (event) {
    case ShellEvent::kClick:
    case ShellEvent::kToastClick:
      go([this] { openOr([this](const std::string& text) { say(text); }); });
      break;
    case ShellEvent::kMenu:
      menu();
      break;
    case ShellEvent::kLaunch:
      begin();
      break;
    case ShellEvent::kRefresh:
      refresh();
      break;
    case ShellEvent::kShellRestarted:
      size();
      add();
      break;
    case ShellEvent::kSizeChanged:
      if (size()) refresh();
      break;
    case ShellEvent::kClose:
      deps_.shell.DeleteIcon();
      break;
  }
}

// Draws the pictures only when the shell's size differs from the last one drawn, and says whether
// it did, so that an unchanged size costs no redraw.
bool Tray::size() {
  const int px = deps_.shell.IconSize();
  if (px == px_) return false;
  std::array<Picture, kIconStates> pictures;
  for (int s = 0; s < kIconStates; ++s) pictures[s] = art(static_cast<IconState>(s), px);
  deps_.shell.MakeIcons(pictures);
  px_ = px;
  return true;
}

void Tray::add() {
  View v;
  {
    std::lock_guard lock(mu_);
    v = show(last_);
  }
  deps_.shell.AddIcon(v.state, v.tip);
}

void Tray::refresh() {
  View v;
  std::optional<Toast> toast;
  {
    std::lock_guard lock(mu_);
    v = show(last_);
    toast = pickToast(note_, toast_n_, offer_);
    // All three are cleared under the lock that read them, whichever made the toast; every reading
    // posts a refresh, and the same news would otherwise pop up each time.
    note_.clear();
    offer_.clear();
    toast_n_ = 0;
  }
  deps_.shell.ShowIcon(v.state, v.tip, toast);
}

// The lock is released before the menu opens: the shell waits there for the user, and record would
// be held up for as long.
void Tray::menu() {
  View v;
  {
    std::lock_guard lock(mu_);
    v = show(last_);
  }
  switch (deps_.shell.Menu(menuLines(v))) {
    case kCmdOpen:
      go([this] { openOr([this](const std::string& text) { say(text); }); });
      break;
    case kCmdStop:
      go([this] { act("stop"); });
      break;
    case kCmdStart:
      go([this] { act("start"); });
      break;
    default:
      break;
  }
}

// Asks the agent for the dashboard's link and opens it; each failure ends in one call of report,
// which is say for a click and box for a launch.
void Tray::openOr(const std::function<void(const std::string&)>& report) {
  auto [ctx, release] = base::WithTimeout(stop_.first, kOpenBound);
  base::Result<std::string> payload = base::EncodeJson(deps_.ask);
  base::Result<api::DirectiveOutcome> o =
      deps_.submit(ctx, api::Directive{"", "dashboard", payload ? *payload : ""});
  release();
  if (!o && o.error().IsPermission()) return report(std::string(kOtherAccountOpen));
  if (!o && o.error().Is(api::kErrNoAgent)) {
    return report("Pelmor is not running. Start it from this icon's menu.");
  }
  if (!o) return report("Pelmor did not answer: " + o.error().message());
  if (o->state != api::kStateDone) return report(o->detail);
  std::optional<std::string> link = webLink(o->detail);
  if (!link) return report("Pelmor's answer held no link to open.");
  if (base::Status opened = deps_.shell.OpenLink(*link); !opened) {
    report("Could not open the browser: " + opened.error().message());
  }
}

void Tray::act(const std::string& word) {
  {
    std::lock_guard lock(mu_);
    pending_ = word;
  }
  // Has the poller take a reading now, so the icon can show the pending word while the agent is
  // still working on it. After a success the word stays until record sees the result; only a
  // failure clears it here.
  wake_.Notify();
  auto [ctx, release] = base::WithTimeout(stop_.first, kActBound);
  base::Status done;
  if (word == "stop") {
    base::Result<api::DirectiveOutcome> o = deps_.submit(ctx, api::Directive{"", "stop", ""});
    if (!o) {
      done = base::Fail(o.error());
    } else if (o->state != api::kStateDone) {
      done = base::Fail(base::Error(o->detail));
    }
  } else {
    done = deps_.start(ctx);
  }
  release();
  if (!done) {
    {
      std::lock_guard lock(mu_);
      pending_.clear();
    }
    say("Pelmor did not " + word + ": " + done.error().message());
  }
  wake_.Notify();
}

void Tray::say(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    note_ = text;
  }
  deps_.shell.Post(ShellEvent::kRefresh);
}

void Tray::box(const std::string& text) { deps_.shell.Box(text); }

// A launch already under way keeps its first start time, so asking again does not extend the wait.
void Tray::begin() {
  {
    std::lock_guard lock(mu_);
    if (!launch_at_) {
      launch_at_ = deps_.clock.SteadyNow();
      launch_start_ = 0;
      launch_noted_ = false;
    }
  }
  wake_.Notify();
}

// Called from record with mu_ held, so it must not lock it again. launch_start_ is 0 before a
// start is tried, 1 while launchStartIt runs and 2 once that has succeeded; at 1 readings are
// passed over, since the start's outcome is not known yet.
void Tray::launchStep(const Reading& r) {
  if (!launch_at_ || launch_start_ == 1) return;
  auto [step, text] = launch(r, launch_start_ == 2, deps_.clock.SteadyNow() - *launch_at_);
  switch (step) {
    case Step::kOpenPage:
      // Ending the launch here keeps the next reading from opening the page a second time.
      launch_at_.reset();
      go([this] { openOr([this](const std::string& t) { box(t); }); });
      return;
    case Step::kFailWith:
      launch_at_.reset();
      // Only the launch's own word is taken back; a stop chosen from the menu stays pending.
      if (pending_ == "start") pending_.clear();
      go([this, text = std::move(text)] { box(text); });
      return;
    case Step::kStartIt:
      launch_start_ = 1;
      pending_ = "start";
      go([this] { launchStartIt(); });
      break;
    case Step::kWaitFor:
      break;
  }
  // Said once per launch, and only when it has to wait: an agent that answers at once goes
  // straight to the page. The refresh that record posts afterwards shows it.
  if (!launch_noted_) {
    launch_noted_ = true;
    note_ = std::string(kStartingNote);
  }
}

// Runs without the lock while the start is under way, which can take up to kActBound, so readings
// go on. Its last wake_ lets a new reading judge the launch at once.
void Tray::launchStartIt() {
  auto [ctx, release] = base::WithTimeout(stop_.first, kActBound);
  base::Status started = deps_.start(ctx);
  release();
  if (!started) {
    // An agent that ends by itself right after its start is told by the next reading.
    base::Result<bool> stopped = platform::ServiceStopped(deps_.services, kAgentService);
    if (stopped && *stopped) started = {};
  }
  {
    std::lock_guard lock(mu_);
    if (!started) {
      launch_at_.reset();
      pending_.clear();
    } else {
      launch_start_ = 2;
    }
  }
  if (!started) box("Pelmor did not start: " + started.error().message());
  wake_.Notify();
}

}  // namespace pelmor::tray
