/*
 * Runs the check of Home Assistant's recorder database on a background thread and holds its report
 * until someone collects it. The check finds the config directory in the app's manifest, lists the
 * ring's snapshots of it and passes both to the nightly routine. One verb starts a check and
 * another polls, and they meet in a single slot guarded by a mutex. A new check is refused until
 * the last report has been collected.
 */
#include "agent/guestagent/hass_db_check.h"

#include <mutex>
#include <optional>
#include <thread>

#include "agent/guestagent/hass_executor.h"
#include "agent/guestagent/paths.h"
#include "agent/guestagent/ring_members.h"
#include "base/quote.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr char kHomeAssistant[] = "home-assistant";

// The process's one recorder slot. A running flag and a waiting report are never set together.
struct Slot {
  std::mutex mu;
  bool running = false;
  std::optional<::pelmor::hass::DBReport> report;
};

// Never destroyed: a check still going when the process exits ends with it.
Slot& slot() {
  // Left on the heap because a detached check may still lock the mutex while the process exits,
  // when an ordinary static could already be destroyed.
  static Slot* const the_slot = new Slot;
  return *the_slot;
}

std::string lastOrDot(const std::string& path) { return path.empty() ? "." : LastElement(path); }

}  // namespace

// The recorder's container is the first one that mounts a data-tier directory at /config. Any
// failure to read the manifest is reported as Home Assistant not being there.
base::Result<Recorder> recorderOnVolume(Executor& executor) {
  base::Result<std::string> text = executor.ReadFile(ManifestPath(kHomeAssistant));
  if (!text) return base::Fail(base::Error("no Home Assistant on this volume"));
  base::Result<manifest::Parsed> parsed = manifest::Parse(*text);
  if (!parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "{}'s manifest does not parse", kHomeAssistant));
  }
  for (const manifest::Container& c : parsed->manifest.containers) {
    for (const manifest::Mount& mount : c.mounts) {
      if (mount.tier == "data" && mount.path == "/config") {
        return Recorder{*text, mount.dir, parsed->manifest, c};
      }
    }
  }
  return base::Fail(base::Errorf("{}'s manifest names no config directory", kHomeAssistant));
}

base::Result<std::vector<::pelmor::hass::Member>> recorderRing(const base::Context& ctx,
                                                               Executor& executor,
                                                               const std::string& config_dir,
                                                               const base::Logf& log) {
  auto entries = listMembers(ctx, executor, kHomeAssistant, log);
  if (!entries) return base::Fail(entries.error());
  std::vector<::pelmor::hass::Member> members;
  for (const manifest::SnapshotEntry& entry : *entries) {
    // A member whose name does not parse is still passed on, with the zero time in place of its
    // own.
    std::optional<manifest::SnapshotName> name = manifest::ParseSnapshotMember(entry.member);
    members.push_back({entry.member, entry.member + "/" + config_dir, entry.member + ".app.json",
                       name ? name->at : base::kZeroTime, entry.meta.consistency == "quiesced"});
  }
  return members;
}

::pelmor::hass::DBReport hassDBCheck(const base::Context& ctx, Executor& executor,
                                     const base::Logf& log) {
  ::pelmor::hass::DBReport report;
  base::Result<Recorder> recorder = recorderOnVolume(executor);
  if (!recorder) {
    // Failures before the check travel in the report's `why` with no verdict set, so whoever polls
    // learns the reason through the same channel as a result.
    report.why = recorder.error().message();
    return report;
  }
  auto ring = recorderRing(ctx, executor, recorder->config_dir, log);
  if (!ring) {
    report.why = "the ring could not be read: " + ring.error().message();
    return report;
  }
  HassExecutor hass_executor(executor);
  report = ::pelmor::hass::Nightly(ctx, hass_executor, log, recorder->container.image,
                                   std::string(kHassDataArea) + "/" + recorder->config_dir,
                                   std::move(*ring));
  // Either path may be empty in the report, and lastOrDot then prints "." to keep the field
  // visible in the line.
  log("hass-db: checked {}: verdict={} candidate={} {}", lastOrDot(report.checked),
      base::Quote(report.verdict), lastOrDot(report.candidate), report.why);
  return report;
}

bool startDBCheck(std::function<::pelmor::hass::DBReport()> check) {
  Slot& job = slot();
  std::lock_guard lock(job.mu);
  // A waiting report also blocks a start, since the new check would overwrite it uncollected.
  if (job.running || job.report) return false;
  // Set under the lock before the thread exists, so a second caller arriving at once is already
  // refused.
  job.running = true;
  // Nothing cancels a started check: not the request's end, not the host.
  std::thread([check = std::move(check), &job] {
    ::pelmor::hass::DBReport report = check();
    // The check itself ran without the lock, so polls were answered meanwhile. Storing the report
    // and clearing the flag under one lock means that no poll sees the check finished but its
    // report absent.
    std::lock_guard done(job.mu);
    job.report = std::move(report);
    job.running = false;
  }).detach();
  return true;
}

// Hands a report out once. Moving from an optional leaves it engaged, so without the reset the
// slot would look full and startDBCheck would go on refusing.
hass::DBCheckState dbCheckResult() {
  Slot& job = slot();
  std::lock_guard lock(job.mu);
  hass::DBCheckState state{job.running, std::move(job.report)};
  job.report.reset();
  return state;
}

// Returns as soon as the check is started or refused. The log is copied because the call may be
// over before the check is, but the executor is held by reference and must outlive it. The
// background context keeps the request's end from cancelling the work.
guestfirmware::Outcome HassDBCheck(const VerbCall& call) {
  Executor& executor = call.executor;
  base::Logf log = call.log;
  return guestfirmware::Outcome::Of(startDBCheck(
      [&executor, log] { return hassDBCheck(base::Context::Background(), executor, log); }));
}

// Collecting empties the slot, so a second poll straight after gets no report.
guestfirmware::Outcome HassDBCheckResult(const VerbCall&) {
  return guestfirmware::Outcome::Of(dbCheckResult());
}

}  // namespace pelmor::guestagent::internal
