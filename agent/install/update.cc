/*
 * Drives an update from the state the last run left to a decision about the offered release. Run
 * first lets reconcile finish or revert an interrupted swap, then defers if the agent was stopped,
 * fetches the manifests, and passes a release worth installing to runStaged. Runs share their
 * state through the layout on disk: the interrupted swap and the started release tell the next run
 * whether to commit or put back. Both revert paths use revertLayout.
 */
#include "agent/install/update.h"

#include <filesystem>

#include "agent/install/decision.h"
#include "agent/install/errors.h"
#include "agent/install/names.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::install {

namespace {

std::string joined(const std::vector<std::string>& names) { return base::Join(names, ", "); }

std::string namesList(const std::vector<std::string>& names) {
  return "[" + base::Join(names, " ") + "]";  // Go's %v of a string slice
}

}  // namespace

// A missing, unreadable or versionless manifest is logged and gives no value, so the caller goes
// on as if no installed release were known.
std::optional<Manifest> Update::installed() const {
  const std::string path = layout.ManifestPath();
  base::Result<std::string> text = base::ReadFile(path, kMaxManifestSize + 1);
  if (!text) {
    logf("update: no installed manifest at {} ({})", path, text.error());
    return std::nullopt;
  }
  base::Result<Manifest> m = base::DecodeJson<Manifest>(*text);
  if (!m || m->version.empty()) {
    logf("update: installed manifest at {} unreadable ({})", path,
         m ? std::string("it names no version") : m.error().message());
    return std::nullopt;
  }
  return *m;
}

// A failure is only logged, so it cannot change the outcome of the revert that called it.
void Update::discard() const {
  if (base::Status s = layout.DiscardNextBundle(); !s) {
    logf("update: could not discard the staged set ({}); the next run does", s.error());
  }
}

// Tries up to kRevertTries times and stops the agent again between tries. The names gather over
// all tries, while the status is that of the last one. With 4 tries there are at most three pauses
// and three extra stops.
std::pair<std::vector<std::string>, base::Status> Update::revertLayout(
    const base::Context& ctx) const {
  std::vector<std::string> restored;
  base::Status last;
  for (int attempt = 1; attempt <= kRevertTries; ++attempt) {
    auto [names, err] = layout.Revert();
    restored.insert(restored.end(), names.begin(), names.end());
    last = err;
    // `err` is a Status and is true on success, so this leaves the loop when the revert worked or
    // the tries are used up.
    if (err || attempt == kRevertTries) break;
    logf("update: the revert missed ({}); stopping the agent again and retrying ({} of {})",
         err.error(), attempt + 1, kRevertTries);
    if (!ctx.WaitFor(revert_pause)) break;
    if (base::Status s = stop(ctx, base::Duration::zero()); !s) {
      logf("update: stopping the agent again: {}", s.error());
    }
  }
  return {restored, last};
}

// Returns an error even when the revert works, because the release was not installed. Failing to
// stop the candidate is only logged; failing to put the files back ends the revert before any
// agent is started.
base::Status Update::revert(const base::Context& ctx, const std::string& release,
                            const base::Error& cause) const {
  logf("update: {} did not start ({}); reverting", release, cause);
  if (base::Status s = stop(ctx, base::Duration::zero()); !s) {
    logf("update: stopping the candidate: {}", s.error());
  }
  auto [restored, err] = revertLayout(ctx);
  if (!err) {
    return base::Fail(base::Wrapf(err.error(),
                                  "install: {} did not start ({}), and the revert failed after "
                                  "putting back {}",
                                  release, cause, namesList(restored)));
  }
  layout.ClearStarted();
  discard();
  // Written before the start below, so the previous agent can find the reason when it comes up.
  if (base::Status s = layout.WriteFailure(release, cause.message()); !s) {
    logf("update: could not leave the failure for the agent ({})", s.error());
  }
  if (base::Status s = start(ctx); !s) {
    return base::Fail(base::Wrapf(
        s.error(),
        "install: {} did not start ({}); reverted, but the previous agent did not start either",
        release, cause));
  }
  return base::Fail(base::Error::Wrapping(
      fmt::format("host bundle {} did not start on this host and was reverted: {}", release, cause),
      {cause}));
}

base::Status Update::reconcile(const base::Context& ctx) const {
  if (!layout.Interrupted()) {
    base::Status committed = layout.Commit();
    // Cleared only after a successful commit. If the commit fails, the mark stays and the next run
    // can finish it instead of reverting a release that started.
    if (committed) layout.ClearStarted();
    return committed;
  }
  // A release whose agent started and left its verdict is finished, not reverted: only its
  // commit was cut short.
  std::string started = layout.StartedRelease();
  if (!started.empty()) {
    // The mark alone is not enough: the manifest in place must name the same release, or a
    // leftover mark could stop a needed revert.
    std::optional<Manifest> current = installed();
    if (current && current->version == started) {
      logf("update: {} started before the last run ended; finishing its commit", started);
      base::Status committed = layout.Commit();
      if (committed) layout.ClearStarted();
      return committed;
    }
  }
  logf("update: an earlier run stopped between its swap and its verdict; reverting it");
  // Unlike in revert, the running agent may be at work, so it gets the long patience, and a failed
  // stop ends the run before any file moves.
  if (base::Status s = stop(ctx, kStopPatience); !s) {
    return base::Fail(
        base::Wrapf(s.error(), "install: stop the agent to revert an interrupted update"));
  }
  auto [restored, err] = revertLayout(ctx);
  if (!err) {
    return base::Fail(base::Wrapf(
        err.error(), "install: revert an interrupted update (put back {})", namesList(restored)));
  }
  layout.ClearStarted();
  discard();
  logf("update: put back {}; starting the agent", joined(restored));
  if (base::Status s = start(ctx); !s) {
    return base::Fail(base::Wrapf(
        s.error(), "install: reverted an interrupted update, but the agent did not start"));
  }
  return {};
}

base::Result<std::string> Update::Run(const base::Context& ctx, std::string_view target) const {
  if (!validSegment(target)) {
    return base::Fail(base::Errorf("install: bad release target {}", base::Quote(target)));
  }
  // Comes before the check for a stopped agent, so a half-done swap is settled even when the
  // update is then deferred.
  if (base::Status s = reconcile(ctx); !s) return base::Fail(s.error());
  if (stopped) {
    base::Result<bool> is = stopped(ctx);
    if (!is) {
      // Not knowing does not block: the update goes on.
      logf("update: could not tell whether pelmor was stopped ({}); updating", is.error());
    } else if (*is) {
      return std::string("deferred: pelmor is stopped");
    }
  }
  base::Result<FetchedManifest> offered = fetcher.Manifest(ctx, target);
  if (!offered) return base::Fail(offered.error());
  std::optional<Manifest> have = installed();
  std::optional<Manifest> stable;
  // A pinned release is judged against stable, so when stable cannot be read the pin is refused
  // rather than let through unchecked.
  if (!isChannelPointer(target)) {
    base::Result<FetchedManifest> s = fetcher.Manifest(ctx, "stable");
    if (!s) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("{}: cannot pin {} \xe2\x80\x94 reading stable failed: {}",
                      kErrBelowFloor.text, target, s.error()),
          {base::Error(kErrBelowFloor)}));
    }
    stable = s->manifest;
  }
  const Manifest& want = offered->manifest;
  base::Result<Decision> decision =
      Decide(target, want, have ? &*have : nullptr, stable ? &*stable : nullptr);
  if (!decision) return base::Fail(decision.error());
  if (!decision->install) return decision->reason;
  logf("update: {}", decision->reason);

  // The "x" is just a name to be beside; the scratch folder itself lands in layout.Base().
  base::Result<std::string> scratch = internal::tempDirBeside(layout.Base() + "/x", ".update-");
  if (!scratch) return base::Fail(base::Wrapf(scratch.error(), "install: update temp dir"));
  // Removes the scratch folder on every return from here on, after runStaged has finished with it.
  // A failed removal is ignored.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{*scratch};

  return runStaged(ctx, *scratch, *offered, have ? &*have : nullptr);
}

}  // namespace pelmor::install
