/*
 * Snapshots a running app's data with btrfs while the app's adapter holds its writes, then labels
 * and records the result. TakeClockMember prepares the metadata and passes it to quiescedMember,
 * which obtains a release function from quiesceApp, takes the snapshot and calls the release,
 * whose answer decides the label. Failing to get a hold does not stop the snapshot; it goes ahead
 * as crash-consistent and carries the reason along. The sidecar is written after the release, to
 * keep the hold short, and the member is recorded only once its sidecar exists.
 */
#include "agent/guestagent/ring/quiesced_member.h"

#include <chrono>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_record.h"
#include "agent/quadlet/quadlet.h"
#include "base/duration.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent {
namespace internal {
namespace {

// The last container marked primary: the one whose port the adapter speaks to.
const manifest::Container* lastPrimary(const manifest::Manifest& m) {
  // The result points into the manifest passed in, so it must not outlive it. It is null when no
  // container is primary.
  const manifest::Container* primary = nullptr;
  for (const manifest::Container& c : m.containers) {
    if (c.primary) primary = &c;
  }
  return primary;
}

}  // namespace

// Each failure becomes an empty release with a reason instead of an error, so the caller can carry
// on without a hold.
Quiesced quiesceApp(const base::Context& ctx, Executor& executor, const RingEnv& env,
                    std::string_view app) {
  base::Result<std::string> text = executor.ReadFile(ManifestPath(app));
  if (!text) {
    return {{}, fmt::format("the running manifest could not be read: {}", text.error().message())};
  }
  base::Result<manifest::Parsed> parsed = manifest::Parse(*text);
  if (!parsed) {
    return {{}, fmt::format("the running manifest does not parse: {}", parsed.error().message())};
  }
  const manifest::Container* primary = lastPrimary(parsed->manifest);
  const std::string container =
      primary ? quadlet::ContainerName(parsed->manifest.name, primary->name) : "";
  // Without a primary container the adapter is still asked, with port 0 and an empty container
  // name.
  base::Result<Release> release = env.adapters->quiesce(ctx, executor, primary ? primary->port : 0,
                                                        container, parsed->manifest);
  if (!release) return {{}, release.error().message()};
  return {std::move(*release), ""};
}

base::Result<QuiescedResult> quiescedMember(const base::Context& ctx, Executor& executor,
                                            const RingEnv& env, const RunCheckedFunc& run,
                                            const SnapshotRequest& request) {
  // The name is checked before anything else because quiesceApp later builds the manifest path
  // from it.
  if (base::Status safe = SafeUnitName(request.app); !safe) return base::Fail(safe.error());
  base::Result<manifest::SnapshotMeta> meta =
      base::DecodeJson<manifest::SnapshotMeta>(request.sidecar);
  if (!meta) return base::Fail(base::Wrapf(meta.error(), "the member's sidecar does not parse"));
  // This overrides whatever the request's sidecar claims; only a release that confirms the hold
  // raises the label again.
  meta->consistency = std::string(kCrash);
  // The group is looked up before the hold begins, so this work does not lengthen the app's pause.
  base::Result<std::string> group = areaGroup(ctx, executor, request.data_dir);
  if (!group) return base::Fail(group.error());

  QuiescedResult result;
  const auto t0 = std::chrono::steady_clock::now();
  Quiesced quiesced = quiesceApp(ctx, executor, env, request.app);
  result.why = quiesced.why;
  // The time stays at its default when there is no hold, even if the attempt took a while.
  if (quiesced.release) result.acquire = std::chrono::steady_clock::now() - t0;
  const auto t1 = std::chrono::steady_clock::now();
  // Every way out calls the release once: an app must never be left holding.
  struct Window {
    const base::Context& ctx;
    const RingEnv& env;
    const std::string& app;
    Release release;
    // This covers the early return when the snapshot fails. On the normal path the release has
    // been moved out by then and nothing happens here.
    ~Window() {
      if (!release) return;
      if (base::Result<bool> released = release(ctx); !released) {
        env.log("ring {}: the quiesce window was not released cleanly ({})", app, released.error());
      }
    }
  } window{ctx, env, request.app, std::move(quiesced.release)};

  if (base::Status taken = run(
          "btrfs", {"subvolume", "snapshot", "-r", "-i", *group, request.data_dir, request.path});
      !taken) {
    return base::Fail(taken.error());
  }
  if (window.release) {
    // The exchange leaves the window empty, so its destructor cannot call the release a second
    // time.
    Release release = std::exchange(window.release, nullptr);
    base::Result<bool> held = release(ctx);
    // The span is measured after the release returns, so it includes both the snapshot and the
    // release call.
    result.hold = std::chrono::steady_clock::now() - t1;
    env.log("ring {}: the quiesce took {} to acquire and held {} (held={})", request.app,
            base::FormatDuration(result.acquire), base::FormatDuration(result.hold), held && *held);
    if (!held) {
      result.why = "the app could not be released cleanly: " + held.error().message();
    } else if (*held) {
      meta->consistency = std::string(kQuiesced);
    } else {
      result.why = "the app resumed writing before the snapshot finished";
    }
  }
  base::Result<std::string> encoded = base::EncodeJson(*meta);
  if (!encoded) return base::Fail(encoded.error());
  if (base::Status written = executor.ReplaceFile(request.path + ".json", *encoded, 0644);
      !written) {
    // A snapshot without its sidecar has no label, so it is deleted again. If that fails too, the
    // message reports both errors, because the snapshot is then still on disk.
    if (base::Status removed = run("btrfs", {"subvolume", "delete", request.path}); !removed) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("write the member's sidecar: {}; AND the unlabelled member could not be "
                      "removed: {}",
                      written.error().message(), removed.error().message()),
          {written.error()}));
    }
    return base::Fail(
        base::Wrapf(written.error(), "write the member's sidecar (the member was removed)"));
  }
  recordMember(ctx, executor, env, request.path, *meta);
  result.held = meta->consistency == kQuiesced;
  return result;
}

}  // namespace internal

base::Result<std::string> TakeClockMember(const base::Context& ctx, Executor& executor,
                                          const internal::RingEnv& env, std::string_view app,
                                          base::Time now) {
  using namespace internal;
  // This text is stored in the sidecar as the app's manifest; quiesceApp reads the file again for
  // itself.
  base::Result<std::string> text = executor.ReadFile(ManifestPath(app));
  if (!text) return base::Fail(base::Wrapf(text.error(), "read the running manifest"));
  manifest::SnapshotMeta meta;
  meta.app = std::string(app);
  meta.trigger = std::string(manifest::kTriggerClock);
  meta.taken_at = now;
  meta.consistency = std::string(kCrash);
  meta.manifest = *text;
  base::Result<std::string> sidecar = base::EncodeJson(meta);
  if (!sidecar) return base::Fail(sidecar.error());
  const std::string member = manifest::SnapshotMember(app, manifest::kTriggerClock, now);
  const RunCheckedFunc run = bareRunner(ctx, executor);
  base::Result<QuiescedResult> result =
      quiescedMember(ctx, executor, env, run,
                     {.data_dir = std::string(kDataVolume) + "/data/" + std::string(app),
                      .path = member,
                      .sidecar = *sidecar,
                      .sweep = {},
                      .app = std::string(app)});
  if (!result) return base::Fail(result.error());
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // The casts drop fractions, so 12.9 ms prints as 12. The reason is empty after a confirmed hold,
  // which gives for example "held=true acquire_ms=12 hold_ms=340 " with a space before the closing
  // parenthesis.
  return fmt::format("took {} (held={} acquire_ms={} hold_ms={} {})", LastElement(member),
                     result->held, duration_cast<milliseconds>(result->acquire).count(),
                     duration_cast<milliseconds>(result->hold).count(), result->why);
}

}  // namespace pelmor::guestagent
