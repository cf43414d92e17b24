/*
 * Drives the icon's state machine on Linux with a scripted agent and fake service, clock and
 * shell, so its steps can be called one by one on the test's thread. Most tests hand `record`
 * ready-made readings and then look at the copied fields, at the toast of the next refresh, or at
 * the links and boxes the fake shell kept. Actions begun by the menu or by a launch run as tasks,
 * so `waitTasks` comes before their results are checked. One test near the end lets `Run` and its
 * polling work by themselves, on a thread of their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "agent/tray/tray.h"
#include "shared/api/submit.h"
#include "testing/fake_clock.h"
#include "testing/platform/fake_service_control.h"
#include "testing/temp_dir.h"
#include "testing/tray/fake_tray_shell.h"

namespace pelmor::tray {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Answer = base::Result<api::DirectiveOutcome>;

// The two service states the tests script. A reading that got no answer counts as down with the
// second and not with the first.
const platform::ServiceStatus kRunning{.state = platform::ServiceStatus::kRunning};
const platform::ServiceStatus kStopped{.state = platform::ServiceStatus::kStopped};

// Wraps `kErrNoAgent`, so `Is` still finds it beneath the longer text.
base::Error noAgent() {
  return base::Error::Wrapping("nothing answers on the admin socket: connection refused",
                               {base::Error(api::kErrNoAgent)});
}
// Carries `kErrNoAgent` as well as EACCES. Whoever handles it has to tell the permission case from
// a plain absent agent, because a check for `kErrNoAgent` alone matches both and would lead to the
// advice to start an agent that may be running.
base::Error denied() {
  return base::Error::Wrapping(
      "nothing answers on the admin socket: permission denied",
      {base::Error(api::kErrNoAgent), base::Error::FromErrno(EACCES, "dial", "/run/admin.sock")});
}

// The status as the agent sends it, encoded with the same `LocalStatus` fields that `read` parses,
// to be put in the detail of a done outcome.
std::string statusJson(bool serving, std::int64_t attention,
                       std::vector<api::AppUpdate> updates = {}) {
  api::LocalStatus s;
  s.serving = serving;
  s.attention = attention;
  s.updates = std::move(updates);
  return *base::EncodeJson(s);
}

// A reading with no error and no refusal, so `record` takes it as an answer from a serving agent.
Reading good(std::int64_t attention, std::vector<api::AppUpdate> updates = {}) {
  Reading r;
  r.status.serving = true;
  r.status.attention = attention;
  r.status.updates = std::move(updates);
  return r;
}
// A reading that failed. `down` is separate from the error: it says that the service was found
// stopped as well, and that is what ends a pending stop or makes a launch start the agent.
Reading bad(base::Error e, bool down = false) {
  Reading r;
  r.err = std::move(e);
  r.down = down;
  return r;
}

// The agent as the tray's submitter sees it: one answer by kind, nothing answering for the rest,
// and every directive asked.
class ScriptedAgent {
 public:
  // Replaces an earlier answer of the same kind, so a test can change what the agent says between
  // two calls.
  void Answer(const std::string& kind, Answer a) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(kind, std::move(a));
  }
  std::vector<api::Directive> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // The function holds a pointer to this object, which must therefore outlive the tray. The return
  // type is written in full because inside this class `Answer` names the method.
  Submitter submitter() {
    return [this](const base::Context&, const api::Directive& d) -> ::pelmor::tray::Answer {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so a directive that gets no answer still shows in `Asked`.
      asked_.push_back(d);
      auto it = answers_.find(d.kind);
      if (it == answers_.end()) return base::Fail(noAgent());
      return it->second;
    };
  }

 private:
  // Directives arrive from the tray's tasks while the test's thread scripts answers and reads the
  // list.
  std::mutex mu_;
  std::map<std::string, ::pelmor::tray::Answer> answers_;
  std::vector<api::Directive> asked_;
};

// `tray_` is the last member, so it is destroyed first: its destructor joins the tasks while the
// agent, services, clock and shell they use by reference still exist. A new member that the tray
// uses belongs above it.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the service running by default, an unanswered directive alone does not make a reading
    // down, and a failed start is not excused by a stopped service.
    services_.Script("pelmor-agent", {kRunning});
    tray_ = std::make_unique<Tray>(TrayDeps{
        .submit = agent_.submitter(),
        .services = services_,
        .start =
            [this](const base::Context&) {
              // The start runs on a task's thread during a launch, so the count and the result are
              // shared under `mu_`.
              std::lock_guard lock(mu_);
              ++starts_;
              return start_result_;
            },
        .clock = clock_,
        .shell = shell_,
        .next_path = dir_.Path("pelmor-agent.exe.next"),
        .prev_path = dir_.Path("pelmor-agent.exe.prev"),
        .ask = {.language = "de", .name = "Ann Example", .username = "ann"},
    });
  }

  void failStart(base::Error e) {
    std::lock_guard lock(mu_);
    start_result_ = base::Fail(std::move(e));
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // The toast of the next refresh.
  std::optional<Toast> refreshed() {
    // `record` merely posts a refresh to the fake shell's queue, which nothing drains here, so the
    // refresh is run by hand. It uses up the toast: a second call without news gives none.
    tray_->refresh();
    return shell_.Shows().back().toast;
  }
  // Grows with each report; a test that loops over cases clears it first.
  std::vector<std::string> said;
  std::function<void(const std::string&)> collect() {
    return [this](const std::string& t) { said.push_back(t); };
  }

  testing::TempDir dir_;
  ScriptedAgent agent_;
  testing::FakeServiceControl services_;
  testing::FakeClock clock_;
  testing::FakeTrayShell shell_;
  std::mutex mu_;
  base::Status start_result_;
  int starts_ = 0;
  std::unique_ptr<Tray> tray_;
};

TEST_F(TrayTest, RisingAlertsRaiseOneWarningToast) {
  tray_->record(good(1));  // the first reading never raises a toast
  EXPECT_EQ(refreshed(), std::nullopt);
  // 1 to 2 is a rise, so the next refresh warns; the refresh after that has nothing left to tell.
  tray_->record(good(2));
  EXPECT_EQ(refreshed(), (Toast{"Pelmor", "2 alerts need your attention. Click to open Pelmor.",
                                ToastIcon::kWarning}));
  EXPECT_EQ(refreshed(), std::nullopt);
  // 2 to 1 is a fall, which raises nothing but becomes the count that the next good reading is
  // compared with.
  tray_->record(good(1));
  EXPECT_EQ(refreshed(), std::nullopt);
  // A failed reading leaves `prev` as it was: back at 2 after it, the rise from 1 is told.
  tray_->record(bad(noAgent()));
  tray_->record(good(2));
  EXPECT_EQ(refreshed()->icon, ToastIcon::kWarning);
}

TEST_F(TrayTest, NewUpdatesOfferTheFirstAndEachRefreshCarriesOneToast) {
  // The first reading sets what is already known: update a is not offered here or later.
  tray_->record(good(0, {{"a", "A", "1"}}));
  // b and c are both new against the reading before; the offer names b, the first of them in the
  // list's order.
  tray_->record(good(0, {{"a", "A", "1"}, {"b", "Bee", "2"}, {"c", "Cee", "3"}}));
  EXPECT_EQ(refreshed(), (Toast{"Pelmor", "Bee 2 is available. Click to open Pelmor and update it.",
                                ToastIcon::kInfo}));
  // A note, a rise and an offer at once: the note alone, the others dropped.
  tray_->record(good(3, {{"a", "A", "1"}, {"b", "Bee", "2"}, {"c", "Cee", "3"}, {"d", "D", "4"}}));
  tray_->say("a note");
  EXPECT_EQ(refreshed(), (Toast{"Pelmor", "a note", ToastIcon::kInfo}));
  EXPECT_EQ(refreshed(), std::nullopt);
  // The state machine asks for a refresh through the shell's queue instead of drawing at once,
  // which keeps drawing on the shell's thread.
  EXPECT_EQ(shell_.Pending().back(), ShellEvent::kRefresh);
}

TEST_F(TrayTest, TheReading) {
  // Nothing answers and the service stopped cleanly: down.
  services_.Script("pelmor-agent", {kStopped});
  Reading r = tray_->read(base::Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(api::kErrNoAgent));
  EXPECT_TRUE(r.down);
  EXPECT_FALSE(r.update);
  EXPECT_EQ(agent_.Asked().back().kind, "status");
  EXPECT_EQ(agent_.Asked().back().payload, "");

  // A dangling link named .prev counts: it is examined without following links.
  ASSERT_EQ(::symlink("nowhere", dir_.Path("pelmor-agent.exe.prev").c_str()), 0);
  EXPECT_TRUE(tray_->read(base::Context::Background()).update);

  // The service query's own failure counts as not stopped.
  services_.FailOpen(base::Error("open pelmor-agent: Access is denied."));
  // Down must be a certain finding, since a launch starts the agent on it; a query that failed
  // proves nothing.
  EXPECT_FALSE(tray_->read(base::Context::Background()).down);

  // The agent did answer, so broken JSON is a refusal to show and not an error: `err` stays empty.
  agent_.Answer("status", api::Done("", "{not json"));
  r = tray_->read(base::Context::Background());
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.refusal.starts_with("Pelmor answered in a way this icon does not read: "))
      << r.refusal;

  // The agent's own words are passed on unchanged, without the prefix of the case above.
  agent_.Answer("status", api::Failed("", "the agent is between two guests"));
  EXPECT_EQ(tray_->read(base::Context::Background()).refusal, "the agent is between two guests");
}

TEST_F(TrayTest, AGoodReadingParsesTheStatus) {
  agent_.Answer("status", api::Done("", statusJson(true, 2, {{"a", "A", "1"}})));
  Reading r = tray_->read(base::Context::Background());
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.refusal.empty());
  EXPECT_EQ(r.status.attention, 2);
  EXPECT_EQ(r.status.updates.size(), 1u);
}

TEST_F(TrayTest, OpenOrReportsEachFailureAndOpensOnlyAWebLink) {
  struct Case {
    std::string name;
    Answer answer;
    std::string report;  // empty: the link opened
    std::string link;
  };
  // The first two cases both hold `kErrNoAgent`, yet need different texts. The done case has two
  // links on two lines, of which the first is opened.
  const std::vector<Case> cases = {
      {"permission", base::Fail(denied()), std::string(kOtherAccountOpen), ""},
      {"no agent", base::Fail(noAgent()), "Pelmor is not running. Start it from this icon's menu.",
       ""},
      {"another error", base::Fail(base::Error("read unix /x: i/o timeout")),
       "Pelmor did not answer: read unix /x: i/o timeout", ""},
      {"done: the first line",
       api::Done("", "https://home.example.net/?code=ab\nhttp://pelmor.local/?code=ab"), "",
       "https://home.example.net/?code=ab"},
      {"plain http", api::Done("", "http://pelmor.local/?code=ab"), "",
       "http://pelmor.local/?code=ab"},
      {"another state", api::Failed("", "this machine has no name yet"),
       "this machine has no name yet", ""},
  };
  for (const Case& c : cases) {
    agent_.Answer("dashboard", c.answer);
    said.clear();
    // The shell keeps links across the cases, so the count before the call shows whether this case
    // opened one.
    const std::size_t links = shell_.Links().size();
    tray_->openOr(collect());
    if (c.report.empty()) {
      EXPECT_TRUE(said.empty()) << c.name;
      ASSERT_EQ(shell_.Links().size(), links + 1) << c.name;
      EXPECT_EQ(shell_.Links().back(), c.link) << c.name;
    } else {
      // Comparing the whole list also catches a second report for the same failure.
      EXPECT_EQ(said, std::vector<std::string>{c.report}) << c.name;
      EXPECT_EQ(shell_.Links().size(), links) << c.name;
    }
  }
}

TEST_F(TrayTest, OpenOrRefusesWhatIsNotAnAbsoluteWebLink) {
  // The refused details cover other schemes, paths and bare program names, links whose host is
  // empty though a port or user is given, spaces and control characters, Unicode spaces, and a
  // scheme in capitals. The last has an empty first line: the good link on the second is not used
  // instead.
  for (const std::string detail :
       {"file:///etc/passwd", "/usr/bin/xterm", "calc.exe", "javascript:alert(1)", "http://",
        "https:///path", "http://:80/", "http://user@/", "https://a b/", "http://a\tb",
        "http://ok.example/\x7f", "http://a\u00a0b/", "http://a\u2028b/", "ftp://files.example/",
        "HTTP://upper.example/", "", "\nhttps://second.line.example/"}) {
    agent_.Answer("dashboard", api::Done("", detail));
    said.clear();
    tray_->openOr(collect());
    EXPECT_EQ(said, std::vector<std::string>{"Pelmor's answer held no link to open."}) << detail;
  }
  EXPECT_TRUE(shell_.Links().empty());
  // A bracketed IPv6 host with a port must pass, so the host check cannot simply cut at the first
  // colon.
  agent_.Answer("dashboard", api::Done("", "http://[::1]:8080/x"));
  tray_->openOr(collect());
  EXPECT_EQ(shell_.Links(), std::vector<std::string>{"http://[::1]:8080/x"});
}

TEST_F(TrayTest, OpenOrSendsWhoAsksAndReportsABrowserThatDoesNotOpen) {
  agent_.Answer("dashboard", api::Done("", "http://pelmor.local/?code=1"));
  // The link itself is good here; the failure comes from the shell and is reported with its text.
  shell_.FailOpen(base::Error("xdg-open: exit status 4"));
  tray_->openOr(collect());
  EXPECT_EQ(said, std::vector<std::string>{"Could not open the browser: xdg-open: exit status 4"});
  const api::Directive d = agent_.Asked().back();
  EXPECT_EQ(d.kind, "dashboard");
  EXPECT_EQ(d.id, "");
  // Compared as text, so the order of the keys matters too.
  EXPECT_EQ(d.payload, R"({"language":"de","name":"Ann Example","username":"ann"})");
}

TEST_F(TrayTest, ARefusedStopShowsTheAgentsDetailAndClearsPending) {
  agent_.Answer("stop", api::Failed("", "an update is in flight; stop after it"));
  // Called directly, `act` has finished when it returns. A refusal removes the pending word at
  // once, since no later reading would show the stop done and the icon would go on saying that it
  // is stopping.
  tray_->act("stop");
  EXPECT_EQ(tray_->fields().pending, "");
  EXPECT_EQ(tray_->fields().note, "Pelmor did not stop: an update is in flight; stop after it");
  // The early reading brings the icon back in line without waiting for the next poll.
  EXPECT_TRUE(tray_->woken());

  failStart(base::Error("start pelmor-agent: permission denied"));
  tray_->act("start");
  EXPECT_EQ(tray_->fields().note, "Pelmor did not start: start pelmor-agent: permission denied");
  EXPECT_EQ(tray_->fields().pending, "");
}

TEST_F(TrayTest, PendingClearsAtTheReadingThatShowsTheActionDone) {
  // A done outcome means that the stop was accepted, not that the agent has ended, so `pending`
  // stays until a reading shows it.
  agent_.Answer("stop", api::Done("", "stopping"));
  tray_->act("stop");
  EXPECT_EQ(tray_->fields().pending, "stop");
  tray_->record(good(0));
  // The reading keeps its own copy of the pending word, and `look` derives the tip from that copy.
  EXPECT_EQ(tray_->fields().last.pending, "stop");
  EXPECT_EQ(look(tray_->fields().last).tip, "Pelmor is stopping");
  tray_->record(bad(noAgent()));  // gone, but the service is not down yet
  EXPECT_EQ(look(tray_->fields().last).tip, "Pelmor is stopping");
  tray_->record(bad(noAgent(), true));
  EXPECT_EQ(tray_->fields().pending, "");
  EXPECT_EQ(look(tray_->fields().last).tip, "Pelmor is stopped");

  tray_->act("start");
  EXPECT_EQ(starts(), 1);
  // The same reading as the one that meant stopped a moment ago now shows starting, because a
  // start is pending.
  tray_->record(bad(noAgent(), true));
  EXPECT_EQ(look(tray_->fields().last).tip, "Pelmor is starting");
  tray_->record(good(0));
  EXPECT_EQ(tray_->fields().pending, "");
  EXPECT_EQ(look(tray_->fields().last).tip, "Pelmor is running");
}

TEST_F(TrayTest, TheMenuStartsTheChosenAction) {
  tray_->record(good(3));
  agent_.Answer("stop", api::Done("", ""));
  // Set beforehand, because handling the menu event shows the menu and acts on the choice within
  // the one call.
  shell_.ChooseNext(kCmdStop);
  tray_->handle(ShellEvent::kMenu);
  tray_->waitTasks();
  ASSERT_EQ(shell_.Menus().size(), 1u);
  EXPECT_EQ(shell_.Menus()[0].size(), 4u);
  EXPECT_EQ(agent_.Asked().back().kind, "stop");

  shell_.ChooseNext(kCmdNone);
  tray_->handle(ShellEvent::kMenu);
  tray_->waitTasks();
  // Still the one stop from before: a menu closed without a choice sends nothing.
  EXPECT_EQ(agent_.Asked().size(), 1u);
}

TEST_F(TrayTest, ARefusalEndsTheLaunchAtOnce) {
  tray_->begin();
  EXPECT_TRUE(tray_->woken());
  Reading r = good(0);
  // The agent answers but does not serve and says why. Waiting would not help, so the launch ends
  // here and not after its ten minutes.
  r.status.serving = false;
  r.status.refused = "the router keeps 192.168.1.40 for another device";
  tray_->record(r);
  tray_->waitTasks();
  EXPECT_EQ(
      shell_.Boxes(),
      std::vector<std::string>{
          "Pelmor cannot serve your home: the router keeps 192.168.1.40 for another device."});
  EXPECT_FALSE(tray_->fields().launching);
}

TEST_F(TrayTest, TheLaunchOpensThePageOnceServing) {
  agent_.Answer("dashboard", api::Done("", "http://pelmor.local/?code=9"));
  tray_->begin();
  // Nothing answers, but the service is not down: the launch waits and tells the user so, without
  // starting anything.
  tray_->record(bad(noAgent()));
  EXPECT_EQ(tray_->fields().note, kStartingNote);
  EXPECT_EQ(refreshed()->text, kStartingNote);
  tray_->record(bad(noAgent()));
  EXPECT_EQ(refreshed(), std::nullopt);  // once per launch
  tray_->record(good(0));
  tray_->waitTasks();
  EXPECT_EQ(shell_.Links(), std::vector<std::string>{"http://pelmor.local/?code=9"});
  EXPECT_TRUE(shell_.Boxes().empty());
  EXPECT_FALSE(tray_->fields().launching);
  // No reading in this launch was down, so the agent was not started a second time.
  EXPECT_EQ(starts(), 0);
}

TEST_F(TrayTest, ARestartIsNeededWhenTheStartedAgentIsDownAgain) {
  tray_->begin();
  tray_->record(bad(noAgent(), true));
  // Set within `record`, so the icon shows starting even before the start's task has run.
  EXPECT_EQ(tray_->fields().pending, "start");
  tray_->waitTasks();
  EXPECT_EQ(starts(), 1);
  // `launch_start` goes from 0 to 1 when the start begins and to 2 when it has returned. Down
  // again at 2 means that the start did not hold, and the launch ends with the box below.
  EXPECT_EQ(tray_->fields().launch_start, 2);
  tray_->record(bad(noAgent(), true));
  tray_->waitTasks();
  EXPECT_EQ(shell_.Boxes(),
            std::vector<std::string>{
                "Windows has not restarted since Pelmor was installed. Restart Windows (Restart, "
                "not Shut down) to finish the install; Pelmor starts by itself afterwards."});
  EXPECT_EQ(tray_->fields().pending, "");
  EXPECT_FALSE(tray_->fields().launching);
}

TEST_F(TrayTest, TenMinutesEndAtTheFirstReadingAfter) {
  tray_->begin();
  tray_->record(bad(noAgent()));
  // Exactly ten minutes is still within the limit; the reading at 10 min 5 s is the first one past
  // it.
  clock_.Advance(minutes(10));
  tray_->record(bad(noAgent()));
  tray_->waitTasks();
  EXPECT_TRUE(shell_.Boxes().empty());
  EXPECT_TRUE(tray_->fields().launching);
  clock_.Advance(seconds(5));
  tray_->record(bad(noAgent()));
  tray_->waitTasks();
  EXPECT_EQ(
      shell_.Boxes(),
      std::vector<std::string>{
          "Pelmor is not ready after 10m0s: Pelmor is starting. Try again in a few minutes."});
}

TEST_F(TrayTest, ABeginWhileStartingChangesNothing) {
  std::promise<void> release;
  // A shared future, because the starter is a `std::function` and its lambda must be copyable.
  std::shared_future<void> released = release.get_future().share();
  tray_ = std::make_unique<Tray>(TrayDeps{
      .submit = agent_.submitter(),
      .services = services_,
      .start = [released](const base::Context&) -> base::Status {
        released.wait();
        return {};
      },
      .clock = clock_,
      .shell = shell_,
  });
  tray_->begin();
  tray_->record(bad(noAgent(), true));
  EXPECT_EQ(tray_->fields().launch_start, 1);
  clock_.Advance(minutes(20));
  (void)tray_->woken();
  // Twenty minutes in, a second launch wakes the poll but neither resets the step to 0 nor starts
  // the agent again.
  tray_->begin();
  EXPECT_TRUE(tray_->woken());
  EXPECT_EQ(tray_->fields().launch_start, 1);
  // A reading while the start is in flight leaves the launch alone, past ten minutes too.
  tray_->record(bad(noAgent(), true));
  EXPECT_EQ(tray_->fields().launch_start, 1);
  // Must come before `waitTasks`, which would otherwise wait forever for the blocked start.
  release.set_value();
  tray_->waitTasks();
  EXPECT_EQ(tray_->fields().launch_start, 2);
  EXPECT_TRUE(shell_.Boxes().empty());
}

TEST_F(TrayTest, AFailedStartIsDroppedWhenTheServiceThenReadsStopped) {
  failStart(base::Error("the agent ended at once"));
  // After a failed start the service is looked at again. Stopped, the error is dropped and the
  // launch goes on at step 2, leaving the verdict to the next reading.
  services_.Script("pelmor-agent", {kStopped});
  tray_->begin();
  tray_->record(bad(noAgent(), true));
  tray_->waitTasks();
  EXPECT_TRUE(shell_.Boxes().empty());
  EXPECT_EQ(tray_->fields().launch_start, 2);
  EXPECT_TRUE(tray_->fields().launching);
}

TEST_F(TrayTest, AFailedStartEndsTheLaunchWithABox) {
  // Unlike the test above, the service still reads running, so the start's error stands and is
  // shown.
  failStart(base::Error("start pelmor-agent: permission denied"));
  tray_->begin();
  tray_->record(bad(noAgent(), true));
  tray_->waitTasks();
  EXPECT_EQ(shell_.Boxes(), std::vector<std::string>{
                                "Pelmor did not start: start pelmor-agent: permission denied"});
  EXPECT_FALSE(tray_->fields().launching);
  EXPECT_EQ(tray_->fields().pending, "");
}

TEST_F(TrayTest, ThePermissionErrorEndsTheLaunch) {
  tray_->begin();
  // A plain `kErrNoAgent` keeps a launch waiting; with the permission error inside, it ends at the
  // first reading.
  tray_->record(bad(denied()));
  tray_->waitTasks();
  EXPECT_EQ(shell_.Boxes(), std::vector<std::string>{std::string(kOtherAccountOpen)});
}

TEST_F(TrayTest, TheIconIsDrawnOnlyWhenItsSizeChanges) {
  // True when the size differs from the one last drawn, so the first call draws and the second
  // does not.
  EXPECT_TRUE(tray_->size());
  EXPECT_FALSE(tray_->size());
  tray_->handle(ShellEvent::kSizeChanged);
  EXPECT_EQ(shell_.IconSizes(), std::vector<int>{16});
  shell_.SetIconSize(24);
  tray_->handle(ShellEvent::kSizeChanged);
  EXPECT_EQ(shell_.IconSizes(), (std::vector<int>{16, 24}));
  // One show after two size events: the event that found the size unchanged did not refresh
  // either.
  ASSERT_EQ(shell_.Shows().size(), 1u);  // and a refresh
  const auto icons = shell_.Icons().back();
  for (int s = 0; s < kIconStates; ++s) {
    EXPECT_EQ(icons[s].px, art(static_cast<IconState>(s), 24).px);
  }
  // The shell came back: sized (no change) and added again.
  tray_->handle(ShellEvent::kShellRestarted);
  EXPECT_EQ(shell_.IconSizes().size(), 2u);
  EXPECT_EQ(shell_.Shows().size(), 2u);
}

TEST_F(TrayTest, RunShowsStartingAndReadsAtOnce) {
  // With an hour between polls, the second show can come just from the reading made at the start.
  tray_ = std::make_unique<Tray>(TrayDeps{.submit = agent_.submitter(),
                                          .services = services_,
                                          .start = {},
                                          .clock = clock_,
                                          .shell = shell_,
                                          .poll_every = std::chrono::hours(1)});
  agent_.Answer("status", api::Done("", statusJson(true, 0)));
  std::thread run([&] { EXPECT_FALSE(tray_->Run(false, "")); });
  // Waits up to 5 s, 500 rounds of 10 ms, for the show that follows the first reading.
  for (int i = 0; i < 500 && shell_.Shows().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shell_.Post(ShellEvent::kClose);
  // Joined before the assertions, since a failed one returns from the test and a thread still
  // joinable would end the program.
  run.join();
  const auto shows = shell_.Shows();
  ASSERT_GE(shows.size(), 2u);
  EXPECT_EQ(shows[0].state, IconState::kWorking);
  EXPECT_EQ(shows[0].tip, "Pelmor is starting");
  EXPECT_EQ(shows[1].tip, "Pelmor is running");
  EXPECT_EQ(shell_.Deletes(), 1);
}

TEST_F(TrayTest, AReplacedProgramRelaunchesOnlyOnceTheUpdateCommitted) {
  const std::string exe = dir_.Path("pelmor-tray.exe");
  std::ofstream(exe) << "old";
  const std::optional<FileIdentity> started = identityOf(exe);
  ASSERT_TRUE(started);
  EXPECT_FALSE(tray_->replaced(exe, started));
  std::ofstream(dir_.Path("new")) << "new";
  // Renaming over the old name puts a different file at the same path, so its identity no longer
  // matches `started`.
  ASSERT_EQ(::rename(dir_.Path("new").c_str(), exe.c_str()), 0);
  // While the replaced agent's file is there, the update can still be pending, so the changed
  // program alone is not enough; removing it below turns the answer to true.
  std::ofstream(dir_.Path("pelmor-agent.exe.prev")) << "";
  EXPECT_FALSE(tray_->replaced(exe, started));
  ASSERT_EQ(::unlink(dir_.Path("pelmor-agent.exe.prev").c_str()), 0);
  EXPECT_TRUE(tray_->replaced(exe, started));
  // Without the start-time identity there is no relaunch.
  EXPECT_FALSE(tray_->replaced(exe, std::nullopt));
}

}  // namespace
}  // namespace pelmor::tray
