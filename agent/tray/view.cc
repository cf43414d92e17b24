/*
 * Turns one reading of the agent into what the icon displays and what a launch does next. A
 * reading goes through an ordered list of rules where the first match wins, and the resulting view
 * then feeds the menu and the launch's timeout message. Toasts are worked out separately from
 * texts and counts the caller supplies. Nothing here keeps state between calls, so pending
 * actions, elapsed time and the previous update list all arrive as arguments.
 */
#include "agent/tray/view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/duration.h"
#include "base/utf8.h"
#include "shared/api/submit.h"

namespace pelmor::tray {
namespace {

constexpr std::size_t kRefusalCut = 120;

// The defaults suit a state with no action and no alerts to list; the updates line starts empty
// and is filled in by show.
View of(IconState state, std::string tip, std::string action = {}, std::int64_t open = 0) {
  return View{state, std::move(tip), std::move(action), open, {}};
}

bool permission(const Reading& r) { return r.err && r.err->IsPermission(); }

}  // namespace

std::string_view stateName(IconState state) {
  switch (state) {
    case IconState::kServing:
      return "serving";
    case IconState::kDegraded:
      return "degraded";
    case IconState::kStopped:
      return "stopped";
    case IconState::kWorking:
      return "working";
  }
  return "working";
}

// One pass both counts characters and remembers where the last kept one ends. With max 120 and 121
// letters, keep is set to 119 and the result is 119 letters plus the ellipsis; with exactly 120
// letters keep is set too but goes unused.
std::string cutText(std::string_view text, std::size_t max) {
  std::size_t chars = 0, keep = 0;
  for (std::size_t at = 0; at < text.size(); ++chars) {
    if (chars == max - 1) keep = at;
    at += base::DecodeRune(text.substr(at)).width;
  }
  if (chars <= max) return std::string(text);
  return std::string(text.substr(0, keep)) + "…";
}

std::string alertsText(std::int64_t n) {
  if (n == 1) return "1 alert needs your attention";
  return fmt::format("{} alerts need your attention", n);
}

View look(const Reading& r) {
  const api::LocalStatus& s = r.status;
  // A stop stays pending until the request fails and the service is down. An agent that still
  // answers, or an error without down, is not yet proof that it stopped.
  if (r.pending == "stop" && (!r.err || !r.down))
    return of(IconState::kWorking, "Pelmor is stopping");
  // A pending start gives way as soon as the agent answers, so the rules below then describe the
  // real status.
  if (r.pending == "start" && r.err) return of(IconState::kWorking, "Pelmor is starting");
  if (permission(r)) {
    return of(IconState::kStopped, "Pelmor was installed by another account on this computer");
  }
  if (!r.refusal.empty()) return of(IconState::kDegraded, cutText(r.refusal, kRefusalCut), "stop");
  // Tested before down: when both are set, the icon says updating and offers no start in the
  // middle of a swap.
  if (r.err && r.update) return of(IconState::kWorking, "Pelmor is updating");
  if (r.err && r.down) return of(IconState::kStopped, "Pelmor is stopped", "start");
  if (r.err) return of(IconState::kWorking, "Pelmor is starting");
  if (s.updating) return of(IconState::kWorking, "Pelmor is updating", "stop", s.attention);
  if (!s.refused.empty()) {
    return of(IconState::kDegraded, "Pelmor cannot take an address on your network", "stop",
              s.attention);
  }
  // A negative count is treated as no alerts. Past the next line the count is positive, and alerts
  // hide whether the agent is serving.
  if (s.attention <= 0 && s.serving) return of(IconState::kServing, "Pelmor is running", "stop");
  if (s.attention <= 0) return of(IconState::kDegraded, "Pelmor is not serving right now", "stop");
  return of(IconState::kDegraded, alertsText(s.attention), "stop", s.attention);
}

View show(const Reading& r) {
  View v = look(r);
  // After an error or a refusal the status holds no usable answer, so its update list is left out.
  if (!r.err && r.refusal.empty()) v.updates = updatesLine(r.status.updates);
  return v;
}

std::string updatesLine(const std::vector<api::AppUpdate>& updates) {
  if (updates.empty()) return "";
  if (updates.size() == 1) {
    return fmt::format("Update available: {} {}", updates[0].title, updates[0].version);
  }
  return fmt::format("{} app updates available", updates.size());
}

std::optional<Toast> pickToast(const std::string& note, std::int64_t toast_n,
                               const std::string& offer) {
  const std::string title(kTitle);
  if (!note.empty()) return Toast{title, note, ToastIcon::kInfo};
  if (toast_n > 0) {
    return Toast{title, alertsText(toast_n) + ". Click to open Pelmor.", ToastIcon::kWarning};
  }
  if (!offer.empty()) return Toast{title, offer, ToastIcon::kInfo};
  return std::nullopt;
}

std::string newOffer(const std::vector<api::AppUpdate>& before,
                     const std::vector<api::AppUpdate>& now) {
  for (const api::AppUpdate& u : now) {
    // Whole entries are compared, so a listed app with a changed version counts as new.
    if (std::find(before.begin(), before.end(), u) != before.end()) continue;
    return fmt::format("{} {} is available. Click to open Pelmor and update it.", u.title,
                       u.version);
  }
  return "";
}

std::vector<MenuLine> menuLines(const View& v) {
  std::vector<MenuLine> lines;
  lines.push_back({.text = "Open Pelmor", .command = kCmdOpen, .is_default = true});
  if (v.open > 0) lines.push_back({.text = alertsText(v.open), .command = kCmdOpen});
  if (!v.updates.empty()) lines.push_back({.text = v.updates, .command = kCmdOpen});
  lines.push_back({.separator = true});
  if (v.action == "stop") {
    lines.push_back({.text = "Stop Pelmor", .command = kCmdStop});
  } else if (v.action == "start") {
    lines.push_back({.text = "Start Pelmor", .command = kCmdStart});
  } else {
    // With no action to offer, the tooltip takes the action's place as a greyed line that explains
    // why.
    lines.push_back({.text = v.tip, .command = kCmdNone, .greyed = true});
  }
  return lines;
}

std::pair<Step, std::string> launch(const Reading& r, bool started, base::Duration waited) {
  // A refusal is not an answer here: it passes the serving and address rules and ends up waiting
  // until the bound.
  const bool answered = !r.err && r.refusal.empty();
  if (permission(r)) return {Step::kFailWith, std::string(kOtherAccountOpen)};
  if (answered && r.status.serving) return {Step::kOpenPage, ""};
  if (answered && !r.status.refused.empty()) {
    return {Step::kFailWith, fmt::format("Pelmor cannot serve your home: {}.", r.status.refused)};
  }
  // Down after this launch already started the agent means the start did not hold, so it fails
  // instead of starting again in a loop.
  if (r.err && r.down && !r.update && started) {
    return {Step::kFailWith,
            "Windows has not restarted since Pelmor was installed. Restart Windows (Restart, not "
            "Shut down) to finish the install; Pelmor starts by itself afterwards."};
  }
  if (r.err && r.down && !r.update) return {Step::kStartIt, ""};
  // The bound is inclusive: exactly ten minutes still waits, one second more fails with the
  // current tooltip as the reason.
  if (waited <= kLaunchBound) return {Step::kWaitFor, ""};
  return {Step::kFailWith,
          fmt::format("Pelmor is not ready after {}: {}. Try again in a few minutes.",
                      base::FormatDuration(kLaunchBound), show(r).tip)};
}

std::string language(std::string_view locale) {
  // isalpha is undefined for negative values other than EOF, hence the cast for bytes above 127.
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  if (locale.size() < 2 || !letter(locale[0]) || !letter(locale[1]) || locale == "POSIX") {
    return "en";
  }
  std::string two(locale.substr(0, 2));
  for (char& c : two) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return two;
}

std::u16string copyUTF16(std::string_view text, std::size_t units) {
  std::u16string out;
  for (std::size_t at = 0; at < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(at));
    at += d.width;
    if (d.rune < 0x10000) {
      out.push_back(static_cast<char16_t>(d.rune));
    } else {
      // Surrogate pair: U+1F3E0 leaves 0xF3E0, whose upper ten bits give 0xD83C and lower ten
      // 0xDFE0.
      const char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  // The array holds the text and its terminating zero.
  if (units == 0) return u"";
  // The zero case has returned by now, so units - 1 cannot wrap. For 128 units, 200 letters become
  // 127.
  if (out.size() + 1 > units) out.resize(units - 1);
  return out;
}

}  // namespace pelmor::tray
