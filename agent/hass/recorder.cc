/*
 * Checks dated copies of Home Assistant's recorder database, finds one to restore when the newest
 * is bad, and copies it back. A record per copy carries the state between runs: retained by
 * sampling, checking while a read is under way, clean after a good check. Nightly sorts the copies
 * by time, checks the newest quiesced one, and on any verdict but clean lets search walk back
 * through the older ones. Restorable accepts a copy that is recorded clean, so a nightly pass has
 * to come before it. RestoreDB does the file work and makes none of these checks itself.
 */
#include "agent/hass/recorder.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "agent/hass/recorder_check.h"
#include "agent/hass/recorder_record.h"
#include "agent/hass/signals.h"
#include "base/rfc3339.h"
#include "base/strings.h"

namespace pelmor::hass {
namespace {

constexpr auto kSampleSpacing = std::chrono::hours(8);

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Clears the record. A failure is logged and not returned, so the caller's own result stands.
void release(const base::Context& ctx, Executor& executor, const base::Logf& log,
             const Member& member) {
  if (base::Status s = SetRecord(ctx, executor, member.app, std::nullopt); !s) {
    log("hass-db: could not release {}: {}", parentOf(member.dir), s.error());
  }
}

// The new clean record is written before the older ones are cleared. If that write fails, the
// function returns early and the earlier clean copy keeps its record. The members must be sorted
// by time, since a lower index is taken as older.
void markClean(const base::Context& ctx, Executor& executor, const base::Logf& log,
               const std::vector<Member>& members, size_t index) {
  if (base::Status s = SetRecord(ctx, executor, members[index].app, kClean); !s) {
    log("hass-db: could not record {} clean: {}", parentOf(members[index].dir), s.error());
    return;
  }
  for (size_t i = 0; i < index; ++i) release(ctx, executor, log, members[i]);
}

// A schema version, or the error that there is none.
base::Result<int64_t> schemaOf(const base::Context& ctx, Executor& executor, const base::Logf& log,
                               const std::string& image, const std::string& dir) {
  base::Result<Checked> checked = Check(ctx, executor, log, image, dir, false);
  if (!checked) return base::Fail(checked.error());
  // A negative schema means that none could be read; it must not reach the comparisons, where it
  // would pass as older than any live one.
  if (checked->schema < 0) return base::Fail(base::Error("no schema version"));
  return checked->schema;
}

base::Status runChecked(const base::Context& ctx, Executor& executor, const std::string& program,
                        const std::vector<std::string>& args) {
  base::RunResult ran = executor.Run(ctx, program, args);
  if (ran.ok()) return {};
  return base::Fail(
      base::Error::Wrapping(fmt::format("{} {}: {}: {}", program, base::Join(args, " "),
                                        ran.status.error().message(), base::TrimSpace(ran.output)),
                            {ran.status.error()}));
}

}  // namespace

// Thins the copies out: a quiesced member is retained unless a recorded one lies less than eight
// hours before it. With a record at 00:00, a member at 06:00 gets none, while one at 08:00 does,
// as the gap is then exactly eight hours.
base::Status Sampled(const base::Context& ctx, Executor& executor,
                     const std::vector<Member>& members, const Member& member) {
  if (!member.quiesced) return {};
  for (const Member& other : members) {
    // Later members do not count, but one with the same time does, with a gap of zero.
    if (other.app == member.app || other.at > member.at) continue;
    if (member.at - other.at >= kSampleSpacing) continue;
    if (Record(executor, other.app)) return {};
  }
  return SetRecord(ctx, executor, member.app, kRetained);
}

namespace internal {

// Walks from the newest older copy back to the latest one recorded clean, and returns its index or
// -1 with the reason. On success the record is left as it is, for the caller to turn into clean.
Found search(const base::Context& ctx, Executor& executor, const base::Logf& log,
             const std::string& image, const std::string& live_dir,
             const std::vector<Member>& older) {
  base::Result<int64_t> live = schemaOf(ctx, executor, log, image, live_dir);
  if (!live) {
    return {-1, "the live database's schema could not be read: " + live.error().message()};
  }
  // Without a clean record the walk goes down to index 0. With five copies and a clean record at
  // index 2, it looks at 4, 3 and 2 and leaves 1 and 0 alone.
  int stop = 0;
  for (int i = static_cast<int>(older.size()) - 1; i >= 0; --i) {
    if (Record(executor, older[i].app) == std::optional<std::string>(kClean)) {
      stop = i;
      break;
    }
  }
  for (int i = static_cast<int>(older.size()) - 1; i >= stop; --i) {
    const Member& m = older[i];
    if (!m.quiesced) continue;
    const std::string name = lastElement(m.path);
    std::optional<std::string> record = Record(executor, m.app);
    // True when the checking record was set here. Only then do the exits below take it back, so a
    // retained or clean record from before survives a failed read.
    bool held = false;
    if (!record) {
      if (base::Status s = SetRecord(ctx, executor, m.app, kChecking); !s) {
        log("hass-db: could not hold {} for a read; stepping over it: {}", name, s.error());
        continue;
      }
      held = true;
    }
    base::Result<Checked> checked = Check(ctx, executor, log, image, m.dir, record != kClean);
    if (!checked) {
      // A check that could not run says nothing about the copy, so the search ends here instead of
      // passing over a copy that may be good.
      if (held) release(ctx, executor, log, m);
      return {-1, fmt::format("{} could not be checked: {}", name, checked.error())};
    }
    if (checked->verdict == "corrupt") {
      // Released even if the record was there before, so a damaged copy does not keep a retained
      // or clean mark.
      release(ctx, executor, log, m);
      continue;
    }
    if (checked->schema < 0) {
      if (held) release(ctx, executor, log, m);
      return {-1, fmt::format("{} checked clean but its schema version could not be read", name)};
    }
    // An equal or older schema is fine, because Home Assistant migrates a database upwards at
    // start. It cannot go down: with a live schema of 43, a copy at 44 is passed over.
    if (checked->schema <= *live) return {i, ""};
    if (held) release(ctx, executor, log, m);
    log("hass-db: {} has schema {}, newer than the live {}; not restoring from it", name,
        checked->schema, *live);
  }
  return {-1, "no copy checked clean"};
}

}  // namespace internal

DBReport Nightly(const base::Context& ctx, Executor& executor, const base::Logf& log,
                 const std::string& image, const std::string& live_dir,
                 std::vector<Member> members) {
  // The index arithmetic below needs oldest first; members with equal times keep the order they
  // came in.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.at < b.at; });
  for (const Member& m : members) {
    // A checking record at this point is left from a run that did not finish. If it stayed, the
    // member would count as recorded already, and the exits that release only their own hold would
    // leave it.
    if (Record(executor, m.app) == std::optional<std::string>(kChecking)) {
      release(ctx, executor, log, m);
    }
  }
  DBReport report;
  int newest = -1;
  for (int i = static_cast<int>(members.size()) - 1; i >= 0; --i) {
    if (members[i].quiesced) {
      newest = i;
      break;
    }
  }
  if (newest < 0) {
    report.why = "no quiesced member to check";
    return report;
  }
  const Member& checked_member = members[newest];
  report.checked = checked_member.path;
  bool held = false;
  if (!Record(executor, checked_member.app)) {
    if (base::Status s = SetRecord(ctx, executor, checked_member.app, kChecking); !s) {
      report.why = "could not hold the member for the check: " + s.error().message();
      return report;
    }
    held = true;
  }
  base::Result<Checked> checked = Check(ctx, executor, log, image, checked_member.dir, true);
  if (!checked) {
    if (held) release(ctx, executor, log, checked_member);
    report.why = "the check could not run: " + checked.error().message();
    return report;
  }
  report.verdict = checked->verdict;
  if (checked->verdict == "clean") {
    markClean(ctx, executor, log, members, newest);
    return report;
  }
  release(ctx, executor, log, checked_member);
  // Holds the members before the newest one, so an index found in it is valid in members too. If
  // the newest is at index 0 it is empty, and the search finds nothing.
  const std::vector<Member> older(members.begin(), members.begin() + newest);
  internal::Found found = internal::search(ctx, executor, log, image, live_dir, older);
  if (found.index < 0) {
    report.why = found.reason;
    return report;
  }
  // The found copy becomes the clean one and the records before it are cleared; those between it
  // and the newest are left as the search left them.
  markClean(ctx, executor, log, members, found.index);
  report.candidate = members[found.index].path;
  report.candidate_at = base::OffsetTime{members[found.index].at, 0};
  return report;
}

base::Status Restorable(const base::Context& ctx, Executor& executor, const base::Logf& log,
                        const std::string& image, const std::string& live_dir,
                        const Member& member) {
  const std::string name = lastElement(member.path);
  // The record is looked at first, as it needs no database read. The schemas are read again
  // because the live one may have moved on since the nightly check.
  if (Record(executor, member.app) != std::optional<std::string>(kClean)) {
    return base::Fail(base::Errorf("{} is not a clean-checked copy", name));
  }
  base::Result<int64_t> own = schemaOf(ctx, executor, log, image, member.dir);
  if (!own) return base::Fail(base::Wrapf(own.error(), "{}'s schema could not be read", name));
  base::Result<int64_t> live = schemaOf(ctx, executor, log, image, live_dir);
  if (!live) {
    return base::Fail(base::Wrapf(live.error(), "the live database's schema could not be read"));
  }
  if (*live < *own) {
    return base::Fail(base::Errorf("{} has schema {}, newer than the live {}", name, *own, *live));
  }
  return {};
}

// Nothing may have the target database open meanwhile, since its files are replaced one by one. A
// failing step ends the restore and what was done before it stays.
base::Status RestoreDB(const base::Context& ctx, Executor& executor, const std::string& from,
                       const std::string& to) {
  const std::string db = std::string(kRecorderDB);
  // The old -wal and -shm go first: SQLite could otherwise apply a log that belongs to the
  // previous database to the restored one.
  if (base::Status s =
          runChecked(ctx, executor, "rm", {"-f", to + "/" + db + "-wal", to + "/" + db + "-shm"});
      !s) {
    return s;
  }
  // Shares the blocks where the file system can and copies them otherwise; -a keeps owner, mode
  // and times.
  if (base::Status s =
          runChecked(ctx, executor, "cp", {"-a", "--reflink=auto", from + "/" + db, to + "/" + db});
      !s) {
    return s;
  }
  base::Result<FileInfo> wal = executor.Stat(from + "/" + db + "-wal");
  // A log with content can hold committed transactions that are not in the main file yet, so it
  // must come along. The -shm file is not copied, because SQLite rebuilds it.
  if (wal && wal->size > 0) {
    if (base::Status s =
            runChecked(ctx, executor, "cp",
                       {"-a", "--reflink=auto", from + "/" + db + "-wal", to + "/" + db + "-wal"});
        !s) {
      return s;
    }
  }
  // The damaged copies Home Assistant set aside beside the database go with it.
  for (const std::string& name : Corrupt(ctx, executor, to, "")) {
    // Leaves alone a listed name that does not begin with the database's own.
    if (!name.starts_with(db)) continue;
    if (base::Status s = runChecked(ctx, executor, "rm", {"-f", to + "/" + name}); !s) return s;
  }
  return {};
}

}  // namespace pelmor::hass
