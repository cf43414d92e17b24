// What the icon says: one reading of the agent's state turned into a picture, a tooltip and the
// action the menu offers; the toasts, the menu's lines and the open-when-ready launch's decision.
// All of it is pure, so it is written and tried once for every shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "shared/api/local_status.h"

namespace pelmor::tray {

// The four pictures, in the order the icons are made.
enum class IconState { kServing = 0, kDegraded = 1, kStopped = 2, kWorking = 3 };
inline constexpr int kIconStates = 4;
std::string_view stateName(IconState state);

// One answer to the status question, passed and copied by value.
struct Reading {
  api::LocalStatus status;
  std::optional<base::Error> err;  // why the request failed; none when the agent answered
  bool down = false;               // only with err: the agent's service stopped cleanly
  bool update = false;             // only with err: an update swap is under way
  // The agent answered but gave no usable status.
  std::string refusal;
  std::string pending;  // the action asked from the icon and not yet seen done
};

struct View {
  IconState state = IconState::kWorking;
  std::string tip;        // the tooltip, and the greyed menu line when there is no action
  std::string action;     // "stop", "start" or empty
  std::int64_t open = 0;  // open alerts to list in the menu
  std::string updates;    // the menu's line about app updates
};

// Fixed texts the icon shows.
inline constexpr std::string_view kTitle = "Pelmor";
inline constexpr std::string_view kOtherAccountOpen =
    "Pelmor was installed by another account on this computer, and only that account can open "
    "it here.";
inline constexpr std::string_view kStartingNote = "Pelmor is starting and opens when it is ready.";
inline constexpr base::Duration kLaunchBound = std::chrono::minutes(10);

// The ordered rules from a reading to its view.
View look(const Reading& r);
// look, plus the updates line when the reading has neither an error nor a refusal.
View show(const Reading& r);
std::string updatesLine(const std::vector<api::AppUpdate>& updates);
// "1 alert needs your attention" or "%d alerts need your attention".
std::string alertsText(std::int64_t n);
// `text` cut to `max` characters (not bytes), the last one then "…".
std::string cutText(std::string_view text, std::size_t max);

// The toast that goes with a refresh.
enum class ToastIcon { kInfo = 1, kWarning = 2 };
struct Toast {
  std::string title;
  std::string text;
  ToastIcon icon = ToastIcon::kInfo;
  friend bool operator==(const Toast&, const Toast&) = default;
};
// The one toast of a refresh, from the three candidates in their order: the note, the rising
// alert count, the update offer.
std::optional<Toast> pickToast(const std::string& note, std::int64_t toast_n,
                               const std::string& offer);
// The offer for the first entry of `now` that `before` does not hold; empty when none.
std::string newOffer(const std::vector<api::AppUpdate>& before,
                     const std::vector<api::AppUpdate>& now);

// The menu's commands; 0 is a dismissed menu.
enum MenuCommand { kCmdNone = 0, kCmdOpen = 1, kCmdStop = 2, kCmdStart = 3 };
struct MenuLine {
  std::string text{};  // empty for the separator
  int command = kCmdNone;
  bool is_default = false;
  bool greyed = false;
  bool separator = false;
  friend bool operator==(const MenuLine&, const MenuLine&) = default;
};
std::vector<MenuLine> menuLines(const View& v);

// The launch's steps.
enum class Step { kWaitFor = 0, kOpenPage = 1, kStartIt = 2, kFailWith = 3 };
// The launch's decision after a reading: `started` when the launch started the agent, `waited`
// the time since it began.
std::pair<Step, std::string> launch(const Reading& r, bool started, base::Duration waited);

// The two letters of the user's language from a locale name such as LANG's ("de_DE.UTF-8"):
// "en" when it is shorter than two letters or the POSIX locale.
std::string language(std::string_view locale);

// `text` as UTF-16 for a fixed array of `units` units with its terminating zero: cut so that
// at most units - 1 units of text remain.
std::u16string copyUTF16(std::string_view text, std::size_t units);

}  // namespace pelmor::tray
