/*
 * Snapshots an app's data before the app opens it and enters the snapshot in the ring. The unit's
 * path applies the cache rule first, then builds a sidecar from the running manifest, takes the
 * snapshot with it and records it, while a guard object signals the reverse proxy on the way out.
 * A restore marker in Home Assistant's data changes the trigger and adds an event naming the
 * backup; only a plain start marks the member pending, which is what the later health evaluation
 * looks for.
 */
#include "agent/guestagent/ring/start_member.h"

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_record.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent {
namespace internal {
namespace {

constexpr size_t kNameBytes = 80;
constexpr std::string_view kHassApp = "home-assistant";

struct MarkerPath {
  std::string path;
};
PELMOR_JSON_FIELDS(MarkerPath, (path, "path"));

// Go's path.Base.
std::string baseName(std::string text) {
  if (text.empty()) return ".";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return text;
  // For "/backups/a1.tar/" the trailing slash is already gone, so the text after the last slash is
  // "a1.tar".
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string dataArea(std::string_view app) {
  return std::string(kDataVolume) + "/data/" + std::string(app);
}

}  // namespace

std::string backupName(std::string_view bytes) {
  std::string text(base::TrimSpace(bytes));
  // The marker may be JSON or plain text; the trimmed text stands unless the JSON decodes with a
  // non-empty path.
  if (base::Result<MarkerPath> marker = base::DecodeJson<MarkerPath>(bytes);
      marker && !marker->path.empty()) {
    text = marker->path;
  }
  const std::string last = baseName(std::move(text));
  std::string taken;
  for (std::string_view rest = last; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.width);
    if (r.rune < 32 || r.rune == 127) continue;
    // Whole runes are appended, so a character is never split. The limit is tested before the
    // append: at 79 bytes a four-byte rune still goes in and gives 83.
    if (taken.size() < kNameBytes) base::AppendRune(taken, r.rune);
  }
  // An empty marker arrives here as ".", and JSON without a usable path may still begin with "{";
  // neither is a name worth showing.
  if (taken.empty() || taken == "." || taken == "/" || taken.starts_with("{")) return "a backup";
  return "backup " + taken;
}

std::optional<std::string> hassRestore(Executor& executor, std::string_view app,
                                       std::string_view manifest) {
  base::Result<manifest::Parsed> parsed = manifest::Parse(manifest);
  if (!parsed || parsed->manifest.name != kHassApp) return std::nullopt;
  for (const manifest::Container& container : parsed->manifest.containers) {
    for (const manifest::Mount& mount : container.mounts) {
      // The first data mount at /config decides; the marker is looked up in that mount's folder
      // beneath the app's data area.
      if (mount.tier != "data" || mount.path != "/config") continue;
      base::Result<std::string> marker =
          executor.ReadBeneath(dataArea(app), mount.dir + "/.HA_RESTORE");
      // A marker that cannot be read counts as no restore, so the start is recorded as a plain
      // one.
      if (!marker) return std::nullopt;
      return backupName(*marker);
    }
  }
  return std::nullopt;
}

void signalProxy(const base::Context& ctx, Executor& executor, const base::Logf& log) {
  // Only the unit's main process gets the SIGHUP, not its other processes.
  if (base::Status signalled = MakeRunChecked(ctx, executor)(
          "systemctl",
          {"kill", "--kill-whom=main", "--signal=SIGHUP", "pelmor-reverse-proxy.service"});
      !signalled) {
    log("signal the reverse proxy to recheck forwarded-header trust: {}", signalled.error());
  }
}

base::Result<std::string> startingMember(const base::Context& ctx, Executor& executor,
                                         const RingEnv& env, std::string_view app, bool from_unit) {
  if (base::Status safe = SafeUnitName(app); !safe) return base::Fail(safe.error());
  // One reading of the clock serves the sidecar, the event and the member's name, so the three
  // agree.
  const base::Time now = env.clock->Now();
  base::Result<std::string> manifest = executor.ReadFile(ManifestPath(app));
  if (!manifest) return base::Fail(base::Wrapf(manifest.error(), "read the running manifest"));
  manifest::SnapshotMeta meta;
  meta.app = std::string(app);
  meta.taken_at = now;
  // The clean-stop marker is spent only after the name check and the manifest read have passed, so
  // a failure in either leaves it in place.
  meta.consistency =
      std::string(from_unit ? consumeCleanStop(ctx, executor, app, env.log) : kQuiesced);
  // The manifest text travels in the sidecar, so the start can later be judged against the
  // manifest it ran with.
  meta.manifest = *manifest;
  if (std::optional<std::string> backup = hassRestore(executor, app, *manifest)) {
    meta.trigger = std::string(manifest::kTriggerHassRestoreBefore);
    meta.event = manifest::Event{.at = now, .reasons = {{"hass-restore", "Restored " + *backup}}};
  } else {
    meta.trigger = std::string(manifest::kTriggerStart);
    meta.pending = true;
  }
  base::Result<std::string> sidecar = base::EncodeJson(meta);
  if (!sidecar) return base::Fail(base::Wrapf(sidecar.error(), "render the member's sidecar"));
  const std::string member = manifest::SnapshotMember(app, meta.trigger, now);
  // The bare command error: this runs in the unit's process, whose log names the step.
  const RunCheckedFunc run = bareRunner(ctx, executor);
  if (base::Status taken = takeSnapshot(ctx, executor, run, dataArea(app), member, *sidecar);
      !taken) {
    return base::Fail(taken.error());
  }
  // Recording comes after the snapshot succeeded, so a failed one never reaches the ring's
  // bookkeeping.
  recordMember(ctx, executor, env, member, std::move(meta));
  return "took " + LastElement(member);
}

}  // namespace internal

base::Result<std::string> TakeStartMember(const base::Context& ctx, Executor& executor,
                                          const internal::RingEnv& env, std::string_view app) {
  using namespace internal;
  // The destructor runs after the return value has been built, so the proxy is signalled once the
  // member attempt is over, whether it worked or failed.
  struct Signal {
    const base::Context& ctx;
    Executor& executor;
    const base::Logf& log;
    ~Signal() { signalProxy(ctx, executor, log); }
  } signal{ctx, executor, env.log};
  // A failure of the cache rule is only logged; the member is still taken.
  if (base::Result<std::string> note = cacheAtStart(ctx, executor, app); !note) {
    env.log("app-starting {}: the cache: {}", app, note.error());
  } else if (!note->empty()) {
    env.log("app-starting {}: {}", app, *note);
  }
  return startingMember(ctx, executor, env, app, true);
}

}  // namespace pelmor::guestagent
