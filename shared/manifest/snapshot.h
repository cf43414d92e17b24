// Snapshot members of an app's data ring: their names, their sidecar records, and the two
// readings of a list of members that the household sees (the history and the change that broke
// the app). Host, guest, command line and dashboard all build and split these names here.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "base/tz/location.h"

namespace pelmor::manifest {

inline constexpr std::string_view kSnapshotDir = "/var/lib/pelmor/data/.snapshots/";

// Why a member was taken.
using Trigger = std::string;
inline constexpr std::string_view kTriggerStart = "start";
inline constexpr std::string_view kTriggerClock = "clock";
inline constexpr std::string_view kTriggerAppUpdateBefore = "app-update-before";
inline constexpr std::string_view kTriggerAppUndoBefore = "app-undo-before";
inline constexpr std::string_view kTriggerHassRestoreBefore = "hass-restore-before";
inline constexpr std::string_view kTriggerHassDBRestoreBefore = "hass-db-restore-before";
inline constexpr std::string_view kTriggerFromBackup = "from-backup";
inline constexpr std::string_view kTriggerUninstall = "uninstall";
// In the order names are split by.
inline constexpr std::array<std::string_view, 8> kTriggers = {kTriggerStart,
                                                              kTriggerClock,
                                                              kTriggerAppUpdateBefore,
                                                              kTriggerAppUndoBefore,
                                                              kTriggerHassRestoreBefore,
                                                              kTriggerHassDBRestoreBefore,
                                                              kTriggerFromBackup,
                                                              kTriggerUninstall};

// Whether a member of this trigger was taken just before a planned change of the data, so that
// what follows it is no surprise: every trigger but "start" and "clock".
bool Before(std::string_view trigger);

// Reason kinds this code gives a meaning of its own; every other kind is shown by its sentence.
inline constexpr std::string_view kReasonUnhealthy = "unhealthy";
inline constexpr std::string_view kReasonQuiet = "quiet";

struct Reason {
  std::string kind;
  std::string what;  // the sentence shown to the household
};
PELMOR_JSON_FIELDS(Reason, (kind, "kind"), (what, "what", base::kOmitEmpty));

// The change a member marks.
struct Event {
  base::Time at = base::kZeroTime;
  std::vector<Reason> reasons;  // in the order they were added
};
PELMOR_JSON_FIELDS(Event, (at, "at"), (reasons, "reasons"));

// Whether the event has a reason of `kind`; false for no event.
bool Has(const std::optional<Event>& event, std::string_view kind);

// A new event: `event` with `reason` added last (its time kept), or, with no event, one at `at`
// with that reason alone. `event` itself is left as it was.
Event With(const std::optional<Event>& event, Reason reason, base::Time at);

// What the household is told of a member's consistency: "" for a quiesced one.
std::string Note(std::string_view consistency);

// A health word as a settled state reads it: "starting" never settled, so it counts as
// unhealthy.
std::string Settled(std::string_view health);

// The sidecar's own fields; see SnapshotMeta.
struct SnapshotMetaFields {
  std::string app;
  Trigger trigger;
  base::Time taken_at = base::kZeroTime;
  std::string consistency;  // "quiesced" or "crash"; older members may carry other words
  std::string manifest;     // the app's manifest text at that time
  std::optional<Event> event;
  bool pending = false;  // the app's health after this member is not settled yet
  std::string health;    // the health word after this member, such as "unhealthy"
  std::vector<std::string> resets;
  bool backed_up = false;
};
PELMOR_JSON_FIELDS(SnapshotMetaFields, (app, "app"), (trigger, "trigger"), (taken_at, "taken_at"),
                   (consistency, "consistency"), (manifest, "manifest"),
                   (event, "event", base::kOmitEmpty), (pending, "pending", base::kOmitEmpty),
                   (health, "health", base::kOmitEmpty), (resets, "resets", base::kOmitEmpty),
                   (backed_up, "backed_up", base::kOmitEmpty));

// A member's sidecar. Keys this program does not know (written by an older or newer agent) are
// kept as read and written back after the known ones, so rewriting a sidecar loses nothing.
struct SnapshotMeta : SnapshotMetaFields {
  std::map<std::string, base::RawJson> unknown;
};

}  // namespace pelmor::manifest

namespace pelmor::base::json_internal {

template <>
struct Codec<manifest::SnapshotMeta> {
  static void Encode(const manifest::SnapshotMeta& v, Encoder& e);
  static bool Empty(const manifest::SnapshotMeta&) { return false; }
  static void Decode(Decoder& d, manifest::SnapshotMeta& v);
  static std::string GoType() { return "manifest.SnapshotMeta"; }
};

}  // namespace pelmor::base::json_internal

namespace pelmor::manifest {

// One member as the guest lists it.
struct SnapshotEntry {
  std::string member;  // the member path
  SnapshotMeta meta;
  bool app = false;  // whether the member's app record (".app.json") exists
};
PELMOR_JSON_FIELDS(SnapshotEntry, (member, "member"), (meta, "meta"),
                   (app, "app", base::kOmitEmpty));

// kSnapshotDir + app + "-" + trigger + "-" + the UTC second as "20060102T150405Z".
std::string SnapshotMember(std::string_view app, std::string_view trigger, base::Time at);

struct SnapshotName {
  std::string app;
  Trigger trigger;
  base::Time at;  // UTC, whole seconds
};

// Splits a member path or bare member name. The app part later names folders and files, so only
// a valid app name (ValidName) is accepted; anything else is not a member name.
std::optional<SnapshotName> ParseSnapshotMember(std::string_view name);
std::optional<base::Time> SnapshotMemberTime(std::string_view name);

// One change in an app's history.
struct HistoryRow {
  std::vector<Reason> reasons;
  std::string what;     // one line describing the change
  std::string caption;  // a warning when the change left the app unhealthy
  base::Time at = base::kZeroTime;
  SnapshotEntry point;  // the member to go back to for this change
};

// The changes among `entries` (any order; names that do not parse are ignored), newest first,
// with times shown in `zone`.
std::vector<HistoryRow> History(const std::vector<SnapshotEntry>& entries,
                                const tz::Location& zone);

// The member whose change left the app unhealthy, when the newest settled member is unhealthy
// (or none is settled).
std::optional<SnapshotEntry> Unhealthy(const std::vector<SnapshotEntry>& entries);

}  // namespace pelmor::manifest
