/*
 * Checks the icon's decisions as plain functions from values to values, with no agent, shell or
 * clock involved. Small builders make a failed or an answered reading, and a further helper alters
 * one field, so that each case shows just what sets it apart. The larger rule lists run as tables
 * whose rows carry a name that is printed on failure. Many rows set several conditions at once on
 * purpose, because the order of the rules is what they pin down.
 */
#include "agent/tray/view.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "shared/api/submit.h"

namespace pelmor::tray {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The plain case of an agent that cannot be reached: it carries no permission error, so look falls
// through to the update, down and starting rules.
base::Error noAgent() { return base::Error(api::kErrNoAgent); }
// Wraps both causes, as a refused dial would: the no-agent error and an EACCES. The permission
// rules must find the second one inside the wrapping, although the first is there too.
base::Error denied() {
  return base::Error::Wrapping(
      "nothing answers: dial: permission denied",
      {base::Error(api::kErrNoAgent), base::Error::FromErrno(EACCES, "dial", "/run/x.sock")});
}

// Both flags default to false, which gives an error of unknown cause; look shows that as starting,
// not as stopped.
Reading failed(base::Error e, bool down = false, bool update = false) {
  Reading r;
  r.err = std::move(e);
  r.down = down;
  r.update = update;
  return r;
}
// Leaves err and refusal empty, which is what makes the reading count as answered in show and
// launch.
Reading answered(bool serving, std::int64_t attention = 0) {
  Reading r;
  r.status.serving = serving;
  r.status.attention = attention;
  return r;
}
// Takes the reading by value and returns the changed copy, so a builder's result can be adjusted
// inside a table row.
Reading with(Reading r, auto&& change) {
  change(r);
  return r;
}

// Each row is checked against look alone, so the updates line, which show adds, plays no part
// here.
TEST(LookTest, TheRulesInTheirOrder) {
  struct Case {
    std::string name;
    Reading reading;
    IconState state;
    std::string tip;
    std::string action;
    std::int64_t open;
  };
  // Rows with more than one condition fix the precedence. The permission row also sets down,
  // update and a refusal, and must still give the other-account text with no action. The update
  // row sets down as well and must not offer a start. Reordering the rules in look breaks these
  // rows first.
  const std::vector<Case> cases = {
      {"pending stop, agent answers", with(answered(true), [](Reading& r) { r.pending = "stop"; }),
       IconState::kWorking, "Pelmor is stopping", "", 0},
      {"pending stop with an error that is not down",
       with(failed(noAgent()), [](Reading& r) { r.pending = "stop"; }), IconState::kWorking,
       "Pelmor is stopping", "", 0},
      {"pending stop, down at last",
       with(failed(noAgent(), true), [](Reading& r) { r.pending = "stop"; }), IconState::kStopped,
       "Pelmor is stopped", "start", 0},
      {"pending start with an error",
       with(failed(noAgent(), true), [](Reading& r) { r.pending = "start"; }), IconState::kWorking,
       "Pelmor is starting", "", 0},
      {"pending start, the agent answers",
       with(answered(true), [](Reading& r) { r.pending = "start"; }), IconState::kServing,
       "Pelmor is running", "stop", 0},
      {"permission before the refusal and the rest",
       with(failed(denied(), true, true), [](Reading& r) { r.refusal = "no"; }),
       IconState::kStopped, "Pelmor was installed by another account on this computer", "", 0},
      {"refusal", with(Reading{}, [](Reading& r) { r.refusal = "the agent is busy"; }),
       IconState::kDegraded, "the agent is busy", "stop", 0},
      {"update before down", failed(noAgent(), true, true), IconState::kWorking,
       "Pelmor is updating", "", 0},
      {"down", failed(noAgent(), true), IconState::kStopped, "Pelmor is stopped", "start", 0},
      {"no agent", failed(noAgent()), IconState::kWorking, "Pelmor is starting", "", 0},
      {"another error", failed(base::Error("i/o timeout")), IconState::kWorking,
       "Pelmor is starting", "", 0},
      {"updating with alerts",
       with(answered(true, 2), [](Reading& r) { r.status.updating = true; }), IconState::kWorking,
       "Pelmor is updating", "stop", 2},
      {"address refused",
       with(answered(true, 1), [](Reading& r) { r.status.refused = "the router refused"; }),
       IconState::kDegraded, "Pelmor cannot take an address on your network", "stop", 1},
      {"serving", answered(true), IconState::kServing, "Pelmor is running", "stop", 0},
      {"negative attention counts as none", answered(true, -1), IconState::kServing,
       "Pelmor is running", "stop", 0},
      {"not serving", answered(false), IconState::kDegraded, "Pelmor is not serving right now",
       "stop", 0},
      {"one alert", answered(false, 1), IconState::kDegraded, "1 alert needs your attention",
       "stop", 1},
      {"three alerts", answered(true, 3), IconState::kDegraded, "3 alerts need your attention",
       "stop", 3},
  };
  // The expectations do not stop the loop, so one run reports every row that fails, each under its
  // name.
  for (const Case& c : cases) {
    View v = look(c.reading);
    EXPECT_EQ(v.state, c.state) << c.name;
    EXPECT_EQ(v.tip, c.tip) << c.name;
    EXPECT_EQ(v.action, c.action) << c.name;
    EXPECT_EQ(v.open, c.open) << c.name;
  }
}

// The limit is 120 characters including the ellipsis, so 119 of the original remain. Two-byte
// letters tell a count of characters from a count of bytes: a byte count would keep only about
// half as many.
TEST(LookTest, ALongRefusalIsCutByCharacters) {
  std::string long_one;
  for (int i = 0; i < 300; ++i) long_one += "é";  // two bytes each
  View v = look(with(Reading{}, [&](Reading& r) { r.refusal = long_one; }));
  std::string want;
  for (int i = 0; i < 119; ++i) want += "é";
  EXPECT_EQ(v.tip, want + "…");

  // The boundary: 120 characters fit and stay whole, while 121 lose two characters to make room
  // for the ellipsis.
  const std::string exact(120, 'x');
  EXPECT_EQ(look(with(Reading{}, [&](Reading& r) { r.refusal = exact; })).tip, exact);
  const std::string over(121, 'x');
  EXPECT_EQ(look(with(Reading{}, [&](Reading& r) { r.refusal = over; })).tip,
            std::string(119, 'x') + "…");
}

// One update is named with its version, two are only counted. The same list then disappears once a
// refusal is set, which shows that the reading's quality decides and not the list.
TEST(ShowTest, TheUpdatesLineOnlyWithAGoodReading) {
  Reading r = answered(true);
  r.status.updates = {{"paperless", "Paperless", "2.1"}};
  EXPECT_EQ(show(r).updates, "Update available: Paperless 2.1");
  r.status.updates.push_back({"mealie", "Mealie", "1.4"});
  EXPECT_EQ(show(r).updates, "2 app updates available");
  r.refusal = "odd";
  EXPECT_EQ(show(r).updates, "");
  EXPECT_EQ(updatesLine({}), "");
}

// Starts with all three candidates present and takes them away one by one, so each call shows
// which candidate wins next. Only the alert toast carries the warning icon.
TEST(ToastTest, OneToastInTheOrderNoteAlertsOffer) {
  EXPECT_EQ(pickToast("hello", 2, "offer"), (Toast{"Pelmor", "hello", ToastIcon::kInfo}));
  EXPECT_EQ(pickToast("", 2, "offer"),
            (Toast{"Pelmor", "2 alerts need your attention. Click to open Pelmor.",
                   ToastIcon::kWarning}));
  EXPECT_EQ(pickToast("", 1, ""),
            (Toast{"Pelmor", "1 alert needs your attention. Click to open Pelmor.",
                   ToastIcon::kWarning}));
  EXPECT_EQ(pickToast("", 0, "offer"), (Toast{"Pelmor", "offer", ToastIcon::kInfo}));
  EXPECT_EQ(pickToast("", 0, ""), std::nullopt);
}

// Both b and c are new, and only b is offered because it comes first in the current list.
TEST(ToastTest, TheFirstNewUpdateInTheAgentsOrder) {
  const std::vector<api::AppUpdate> before = {{"a", "A", "1"}};
  const std::vector<api::AppUpdate> now = {{"a", "A", "1"}, {"b", "Bee", "2"}, {"c", "C", "3"}};
  EXPECT_EQ(newOffer(before, now), "Bee 2 is available. Click to open Pelmor and update it.");
  // With the lists swapped, entries have only gone away, which is no offer.
  EXPECT_EQ(newOffer(now, before), "");
  // A new version of a listed app is a new entry.
  EXPECT_EQ(newOffer(before, {{"a", "A", "1.1"}}),
            "A 1.1 is available. Click to open Pelmor and update it.");
}

// Views come from show and not from hand-made values, so this also checks that the action, alert
// count and updates line reach the menu together.
TEST(MenuTest, TheLinesForEachState) {
  const MenuLine open{.text = "Open Pelmor", .command = kCmdOpen, .is_default = true};
  const MenuLine sep{.separator = true};
  const MenuLine stop{.text = "Stop Pelmor", .command = kCmdStop};

  EXPECT_EQ(menuLines(show(answered(true, 3))),
            (std::vector<MenuLine>{
                open, {.text = "3 alerts need your attention", .command = kCmdOpen}, sep, stop}));

  // Updating keeps the stop action and the alert count, so both extra lines appear between the
  // default line and the separator, alerts before updates.
  Reading updating = answered(true, 2);
  updating.status.updating = true;
  updating.status.updates = {{"a", "A", "1"}, {"b", "B", "2"}};
  EXPECT_EQ(menuLines(show(updating)),
            (std::vector<MenuLine>{open,
                                   {.text = "2 alerts need your attention", .command = kCmdOpen},
                                   {.text = "2 app updates available", .command = kCmdOpen},
                                   sep,
                                   stop}));

  // A cleanly stopped service has no alerts to list and offers only the start below the separator.
  EXPECT_EQ(menuLines(show(failed(noAgent(), true))),
            (std::vector<MenuLine>{open, sep, {.text = "Start Pelmor", .command = kCmdStart}}));

  // No action is possible for another account, so the tooltip stands in as a greyed line; its
  // command stays kCmdNone, the same value as a dismissed menu.
  EXPECT_EQ(
      menuLines(show(failed(denied()))),
      (std::vector<MenuLine>{
          open,
          sep,
          {.text = "Pelmor was installed by another account on this computer", .greyed = true}}));
}

// Waited times are passed in as values, so the ten-minute bound is tested without waiting.
TEST(LaunchTest, TheDecisions) {
  struct Case {
    std::string name;
    Reading reading;
    bool started;
    base::Duration waited;
    Step step;
    std::string text;
  };
  // The two rows that are down without an update differ in started: false asks for a start, true
  // fails with the restart text. Adding update turns the same reading into a wait. Serving wins
  // even after twenty minutes, since the bound is looked at only when nothing else has decided.
  const std::vector<Case> cases = {
      {"permission", failed(denied(), true), false, seconds(1), Step::kFailWith,
       "Pelmor was installed by another account on this computer, and only that account can "
       "open it here."},
      {"serving", answered(true), false, seconds(1), Step::kOpenPage, ""},
      {"serving though updating",
       with(answered(true), [](Reading& r) { r.status.updating = true; }), true, minutes(20),
       Step::kOpenPage, ""},
      {"address refused",
       with(answered(false), [](Reading& r) { r.status.refused = "the router said no"; }), false,
       seconds(1), Step::kFailWith, "Pelmor cannot serve your home: the router said no."},
      {"restart needed", failed(noAgent(), true), true, seconds(30), Step::kFailWith,
       "Windows has not restarted since Pelmor was installed. Restart Windows (Restart, not Shut "
       "down) to finish the install; Pelmor starts by itself afterwards."},
      {"down: start it", failed(noAgent(), true), false, seconds(1), Step::kStartIt, ""},
      {"down during an update waits", failed(noAgent(), true, true), false, seconds(1),
       Step::kWaitFor, ""},
      {"at exactly ten minutes it waits", failed(noAgent()), false, minutes(10), Step::kWaitFor,
       ""},
      {"past ten minutes it gives up", failed(noAgent()), false, minutes(10) + seconds(1),
       Step::kFailWith,
       "Pelmor is not ready after 10m0s: Pelmor is starting. Try again in a few minutes."},
      {"a refusal waits, then is named", with(Reading{}, [](Reading& r) { r.refusal = "busy"; }),
       false, minutes(11), Step::kFailWith,
       "Pelmor is not ready after 10m0s: busy. Try again in a few minutes."},
  };
  for (const Case& c : cases) {
    auto [step, text] = launch(c.reading, c.started, c.waited);
    EXPECT_EQ(step, c.step) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// One unit of the array is kept for the terminating zero, so 128, 64 and 256 units hold 127, 63
// and 255 letters.
TEST(TextTest, CopyUTF16KeepsWhatTheArrayHolds) {
  const std::string tip(200, 'a');
  EXPECT_EQ(copyUTF16(tip, 128), std::u16string(127, u'a'));
  EXPECT_EQ(copyUTF16(tip, 64).size(), 63u);
  EXPECT_EQ(copyUTF16(std::string(300, 'b'), 256).size(), 255u);
  // The ellipsis is three bytes in UTF-8 but one unit here, so short text with it comes through
  // unchanged.
  EXPECT_EQ(copyUTF16("Pelmor …", 128), u"Pelmor …");
  // A character past the basic plane takes two units.
  EXPECT_EQ(copyUTF16("\xF0\x9F\x8F\xA0", 128), u"\U0001F3E0");
  // Four bytes in, two units out: the size counts UTF-16 units, not characters.
  EXPECT_EQ(copyUTF16("\xF0\x9F\x8F\xA0", 128).size(), 2u);
}

// Only the first two letters matter and they are lowered. "C" is too short and "C.UTF-8" has a dot
// in second place, so both give "en"; "POSIX" starts with two letters and needs its own test in
// language, or it would give "po".
TEST(TextTest, LanguageFromTheLocale) {
  EXPECT_EQ(language("de_DE.UTF-8"), "de");
  EXPECT_EQ(language("FR"), "fr");
  EXPECT_EQ(language("C"), "en");
  EXPECT_EQ(language("POSIX"), "en");
  EXPECT_EQ(language(""), "en");
  EXPECT_EQ(language("C.UTF-8"), "en");
}

}  // namespace
}  // namespace pelmor::tray
