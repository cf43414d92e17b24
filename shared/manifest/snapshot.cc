/*
 * Turns an app's snapshot members into names and back, and reads a list of members as a history or
 * as the one change that left the app unhealthy. Both readings go through sortedMembers, which
 * orders by the time in the name and not by the sidecar's taken_at, and then walk that order
 * backwards. The JSON codec at the end decodes a sidecar twice, once into its known fields and
 * once into a map, to find the keys to carry through a rewrite.
 */
#include "shared/manifest/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "shared/manifest/manifest.h"

namespace pelmor::manifest {
namespace {

namespace chrono = std::chrono;

// "20060102T150405Z".
constexpr size_t kStampSize = 16;

std::string formatStamp(base::Time at) {
  auto seconds = at.ToSysSeconds();
  auto day = chrono::floor<chrono::days>(seconds);
  chrono::year_month_day ymd{day};
  chrono::hh_mm_ss hms{seconds - day};
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Exactly the sixteen characters of formatStamp, with a real date and time, and nothing more.
std::optional<base::Time> parseStamp(std::string_view s) {
  // The length is checked first, so the fixed indexes here and below stay in range.
  if (s.size() != kStampSize || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Digits only, so a sign or a space fails; at most four are read, so `out` cannot overflow.
  auto number = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(0, 4, year) || !number(4, 2, month) || !number(6, 2, day) || !number(9, 2, hour) ||
      !number(11, 2, minute) || !number(13, 2, second)) {
    return std::nullopt;
  }
  chrono::year_month_day ymd{chrono::year(year), chrono::month(static_cast<unsigned>(month)),
                             chrono::day(static_cast<unsigned>(day))};
  // Without ok(), sys_days would roll 20240230 over to 1 March. A leap second, written as 60, is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return base::Time(chrono::sys_days(ymd)) + chrono::hours(hour) + chrono::minutes(minute) +
         chrono::seconds(second);
}

// Points into the caller's list, so it must not outlive that list.
struct Sorted {
  const SnapshotEntry* entry;
  base::Time at;
};

// The entries whose names parse, oldest first by the time in their names.
std::vector<Sorted> sortedMembers(const std::vector<SnapshotEntry>& entries) {
  std::vector<Sorted> sorted;
  for (const SnapshotEntry& e : entries) {
    if (auto at = SnapshotMemberTime(e.member)) sorted.push_back({&e, *at});
  }
  // Members of the same second keep their input order, so the backward walks meet the later one
  // first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Sorted& a, const Sorted& b) { return a.at < b.at; });
  return sorted;
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

// The unhealthy reason is left out because History puts it in the caption. A null successor means
// the newest row.
std::string title(const HistoryRow& row, const HistoryRow* successor, const tz::Location& zone) {
  std::vector<std::string> parts;
  for (const Reason& r : row.reasons) {
    if (r.kind == kReasonUnhealthy) continue;
    if (r.kind == kReasonQuiet) {
      if (successor == nullptr) {
        parts.push_back("Running normally");
      } else {
        tz::CivilTime c = zone.At(successor->at);
        parts.push_back(fmt::format("Ran normally until {} {:02d}:{:02d}", kWeekdays[c.weekday],
                                    c.hour, c.minute));
      }
      continue;
    }
    // Added even when empty: the sentences "" and "x" give "; x".
    parts.push_back(r.what);
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Whether `key` names a field of the sidecar as the decoder matches keys (exactly, then by case
// folding): a strict decode of that key alone succeeds only then.
bool isKnownKey(const std::string& key) {
  // Encoding escapes quotes in the key, and null as the value keeps the field's type out of the
  // question.
  auto quoted = base::EncodeJson(key);
  if (!quoted) return false;
  return base::DecodeJson<SnapshotMetaFields>("{" + *quoted + ":null}", base::DecodeMode::kStrict)
      .has_value();
}

}  // namespace

bool Has(const std::optional<Event>& event, std::string_view kind) {
  if (!event) return false;
  return std::any_of(event->reasons.begin(), event->reasons.end(),
                     [&](const Reason& r) { return r.kind == kind; });
}

Event With(const std::optional<Event>& event, Reason reason, base::Time at) {
  // value_or copies here, and `at` counts only when there is no event.
  Event next = event.value_or(Event{at, {}});
  next.reasons.push_back(std::move(reason));
  return next;
}

std::string Note(std::string_view consistency) {
  if (consistency == "crash") return "taken while the app was running";
  if (consistency == "quiesced") return "";
  return "taken by an older pelmor; unverified";
}

std::string Settled(std::string_view health) {
  if (health == "starting") return "unhealthy";
  return std::string(health);
}

// An unknown word gives false, while a trigger newly added to kTriggers gives true unless it is
// excluded here.
bool Before(std::string_view trigger) {
  return std::find(kTriggers.begin(), kTriggers.end(), trigger) != kTriggers.end() &&
         trigger != kTriggerStart && trigger != kTriggerClock;
}

std::string SnapshotMember(std::string_view app, std::string_view trigger, base::Time at) {
  return fmt::format("{}{}-{}-{}", kSnapshotDir, app, trigger, formatStamp(at));
}

// The stamp must fill the rest of the name, so only a trigger right before it matches. In
// "my-start-app-clock-20240305T050809Z", "-start-" leaves "app-clock-20240305T050809Z", which is
// no stamp; "-clock-" then gives the app "my-start-app". No trigger ends in a dash and another
// trigger; one such as "re-start" would make the order of kTriggers matter.
std::optional<SnapshotName> ParseSnapshotMember(std::string_view name) {
  if (name.starts_with(kSnapshotDir)) name.remove_prefix(kSnapshotDir.size());
  for (std::string_view word : kTriggers) {
    const std::string needle = fmt::format("-{}-", word);
    // The last match, since an app name may hold the word itself, as in "a-clock-b-clock-" before
    // the stamp.
    size_t at = name.rfind(needle);
    if (at == std::string_view::npos || at == 0) continue;
    auto time = parseStamp(name.substr(at + needle.size()));
    if (!time) continue;
    std::string_view app = name.substr(0, at);
    if (!ValidName(app)) continue;
    return SnapshotName{std::string(app), std::string(word), *time};
  }
  return std::nullopt;
}

std::optional<base::Time> SnapshotMemberTime(std::string_view name) {
  auto parsed = ParseSnapshotMember(name);
  if (!parsed) return std::nullopt;
  return parsed->at;
}

std::vector<HistoryRow> History(const std::vector<SnapshotEntry>& entries,
                                const tz::Location& zone) {
  std::vector<Sorted> sorted = sortedMembers(entries);
  std::vector<HistoryRow> rows;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    const SnapshotEntry& e = *it->entry;
    if (!e.meta.event) continue;
    HistoryRow row;
    row.reasons = e.meta.event->reasons;
    // The row shows the event's time, though its place comes from the time in the name.
    row.at = e.meta.event->at;
    row.point = e;
    if (Has(e.meta.event, kReasonUnhealthy)) {
      row.caption = e.meta.app + " failed to start cleanly after this change.";
    }
    rows.push_back(std::move(row));
  }
  // Each row's successor is the next newer change, the row before it.
  for (size_t i = 0; i < rows.size(); ++i) {
    // Done once `rows` has stopped growing, so the pointer to the neighbour stays valid.
    rows[i].what = title(rows[i], i == 0 ? nullptr : &rows[i - 1], zone);
  }
  return rows;
}

std::optional<SnapshotEntry> Unhealthy(const std::vector<SnapshotEntry>& entries) {
  std::vector<Sorted> sorted = sortedMembers(entries);
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    // The newest member that is not pending decides alone; if all are pending, the search below
    // still runs.
    if (it->entry->meta.pending) continue;
    if (it->entry->meta.health != kReasonUnhealthy) return std::nullopt;
    break;
  }
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    // Pending members count here, so a change can be named before its own health is settled.
    if (Has(it->entry->meta.event, kReasonUnhealthy)) return *it->entry;
  }
  return std::nullopt;
}

}  // namespace pelmor::manifest

namespace pelmor::base::json_internal {

void Codec<manifest::SnapshotMeta>::Encode(const manifest::SnapshotMeta& v, Encoder& e) {
  Codec<manifest::SnapshotMetaFields>::Encode(v, e);
  // After a failure the output need not end in a brace, so nothing may be popped.
  if (v.unknown.empty() || e.failed()) return;
  e.out().pop_back();  // the closing brace; the kept keys go before it
  for (const auto& [key, raw] : v.unknown) {
    // A leading comma is right even for an empty sidecar, because fields such as "app" are written
    // even when empty.
    e.Char(',');
    e.String(key);
    e.Char(':');
    e.Raw(raw);
  }
  e.Char('}');
}

void Codec<manifest::SnapshotMeta>::Decode(Decoder& d, manifest::SnapshotMeta& v) {
  if (!d.Expect(Kind::kObject, GoType())) return;
  const std::string_view text = d.Raw();
  // Decoding into the base type picks its codec; passing `v` itself would come back to this
  // function.
  manifest::SnapshotMetaFields& fields = v;
  // The caller's mode applies here, so a strict decode fails on an unknown key before any is
  // collected.
  if (Status s = DecodeJsonInto(text, fields, d.mode()); !s) {
    d.SaveError(s.error());
    return;
  }
  auto all = DecodeJson<std::map<std::string, RawJson>>(text);
  if (!all) {
    d.SaveError(all.error());
    return;
  }
  // Drops keys left from an earlier decode into the same object.
  v.unknown.clear();
  for (auto& [key, raw] : *all) {
    // "App" was already read as "app"; keeping it here as well would write it out twice.
    if (!manifest::isKnownKey(key)) v.unknown.emplace(key, std::move(raw));
  }
}

}  // namespace pelmor::base::json_internal
