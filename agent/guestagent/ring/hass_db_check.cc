/*
 * Checks Home Assistant's recorder database against its snapshot ring and hands the result to the
 * host through a process-wide job slot. The start verb puts hassDBCheck into the slot as a daemon
 * task, which reads the volume's manifest, lists the ring members and passes both to the nightly
 * check. The result verb takes from the same slot, so the host starts a check once and then polls
 * until a report comes. The manifest and ring readers also serve the restore, which holds the same
 * slot.
 */
#include "agent/guestagent/ring/hass_db_check.h"

#include "agent/guestagent/apps/hass_executor.h"
#include "agent/guestagent/core/job_slot.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_members.h"
#include "base/quote.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr char kHomeAssistant[] = "home-assistant";

// An empty path is logged as a dot, so its field in the log line is not blank.
std::string lastOrDot(const std::string& path) { return path.empty() ? "." : LastElement(path); }

}  // namespace

JobSlot<::pelmor::hass::DBReport>& recorderSlot() {
  static auto* const the_slot = new JobSlot<::pelmor::hass::DBReport>;
  return *the_slot;
}

base::Result<Recorder> recorderOnVolume(Executor& executor) {
  base::Result<std::string> text = executor.ReadFile(ManifestPath(kHomeAssistant));
  // Whatever the read error was, it is reported as Home Assistant not being on the volume.
  if (!text) return base::Fail(base::Error("no Home Assistant on this volume"));
  base::Result<manifest::Parsed> parsed = manifest::Parse(*text);
  if (!parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "{}'s manifest does not parse", kHomeAssistant));
  }
  for (const manifest::Container& c : parsed->manifest.containers) {
    for (const manifest::Mount& mount : c.mounts) {
      // The first matching mount in manifest order wins; a dir of "config" makes the live folder
      // kHassDataArea + "/config".
      if (mount.tier == "data" && mount.path == "/config") {
        // The raw text goes along because the restore writes it into its undo point's metadata.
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
    std::optional<manifest::SnapshotName> name = manifest::ParseSnapshotMember(entry.member);
    // With config_dir "config", a member M has its copy at M/config and its app record at
    // M.app.json, beside the snapshot and not in it. A member whose name does not parse stays in
    // the list with kZeroTime.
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
    // A failure before the nightly check sets only `why` and skips the log line below.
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
  log("hass-db: checked {}: verdict={} candidate={} {}", lastOrDot(report.checked),
      base::Quote(report.verdict), lastOrDot(report.candidate), report.why);
  return report;
}

bool startDBCheck(DaemonJobs& jobs,
                  std::function<::pelmor::hass::DBReport(const base::Context&)> check) {
  return recorderSlot().Start(jobs, std::move(check));
}

hass::DBCheckState dbCheckResult() {
  auto [running, report] = recorderSlot().Take();
  return hass::DBCheckState{running, std::move(report)};
}

guestfirmware::Outcome HassDBCheck(const VerbCall& call) {
  if (call.jobs == nullptr) {
    return guestfirmware::Outcome::Failed(
        base::Error("app.home-assistant.dbcheck: only the control daemon runs jobs"));
  }
  // The job outlives this request, so it captures nothing of `call` itself: the log goes by copy,
  // the executor by reference, and the executor must live as long as the check.
  Executor& executor = call.executor;
  base::Logf log = call.log;
  // The daemon's lifetime, not the request's: nothing the host does ends a started check.
  return guestfirmware::Outcome::Of(
      startDBCheck(*call.jobs, [&executor, log](const base::Context& lifetime) {
        return hassDBCheck(lifetime, executor, log);
      }));
}

guestfirmware::Outcome HassDBCheckResult(const VerbCall&) {
  return guestfirmware::Outcome::Of(dbCheckResult());
}

}  // namespace pelmor::guestagent::internal
