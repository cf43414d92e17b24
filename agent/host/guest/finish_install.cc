/*
 * Takes a machine without a guest image through two steps, the update of the agent and then the
 * download of the image, and repeats both until they succeed or the caller's context ends.
 * finishInstall runs the loop; each step works in its own task while the calling thread keeps the
 * admin door answering, and each failure becomes a hold served by the same door. The order
 * matters, since the image to fetch is named by the manifest of the release the update installed.
 * The update task reports through files, so a restarted agent can read them and wait out the rest
 * of an earlier hold.
 */
#include "agent/host/guest/finish_install.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/host/core/fire_alert.h"
#include "agent/host/guest/guest_update.h"
#include "agent/host/machine/guest_release.h"
#include "agent/install/fetcher.h"
#include "agent/install/manifest.h"
#include "agent/selfupdate/keyring.h"
#include "base/duration.h"
#include "base/input_file.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

// Shared by the warning and its resolution, so that the second refers to the first.
constexpr std::string_view kAlertKey = "install-finish";
constexpr std::string_view kRefusal = "pelmor is finishing its install: ";

// Keeps a computed wait between zero and `most`. A file time in the future, as after a clock
// change, would otherwise give too long a wait: 3 minutes left of a 2-minute period becomes 2
// minutes.
base::Duration clamp(base::Duration d, base::Duration most) {
  return std::max(base::Duration::zero(), std::min(d, most));
}

// The host of an address ("https://user@host:8443/x" gives "host").
std::string hostOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  // The path goes first, so that an '@' or ':' inside it is not taken for user information or a
  // port.
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 address has colons of its own, so it is cut after its bracket: "[::1]:8443" gives
  // "[::1]".
  if (url.starts_with('[')) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// A bare file name has an empty parent, which cannot be opened for a flush; "." names the same
// folder.
std::string folderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

// Also sent when a start finds the image present, since an earlier run may have ended with the
// warning still open.
void raiseResolved(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf) {
  fireAlert(ctx, n, logf,
            notify::Alert{.key = std::string(kAlertKey),
                          .kind = std::string(notify::kResolved),
                          .severity = "",
                          .title = "Pelmor: the install is finished",
                          .body = "the VM image is in place, and Pelmor is starting."});
}

// Waits out `hold` while the door answers; fails only with the context's error.
base::Status finishHoldOff(const Config& cfg, const base::Context& ctx, LocalRequests& local,
                           notify::Notifier* n, base::Duration hold, const base::Error& cause,
                           const base::Logf& logf) {
  // The log, the alert and the timer all use the rounded value, so the time announced is the time
  // waited: 119.6 seconds becomes 120.
  hold = std::chrono::round<std::chrono::seconds>(hold);
  logf("install: could not finish the install ({}); retrying in {}", cause,
       base::FormatDuration(hold));
  fireAlert(ctx, n, logf,
            notify::Alert{.key = std::string(kAlertKey),
                          .kind = std::string(notify::kOpen),
                          .severity = std::string(notify::kWarning),
                          .title = "Pelmor: waiting to finish the install",
                          .body = internal::finishBody(cfg, cause, hold)});
  // Two contexts go to the door: `until` ends with the hold, while `ctx` ends when the caller
  // gives up. The first is a normal end and the second is an error.
  auto [until, cancel] = base::WithTimeout(ctx, hold);
  const std::string reason = std::string(kRefusal) + "waiting to retry: " + cause.message();
  base::Status held = holdDoor(
      cfg, ctx, local, [&reason] { return reason; }, until, logf);
  cancel();
  return held;
}

using Step = std::function<base::Status(const base::Context&)>;

// Runs `step` in a task of its own, bounded by `bound`, while the door answers.
base::Status finishStep(const Config& cfg, const base::Context& ctx, LocalRequests& local,
                        base::Duration bound, std::string_view reason, const Step& step,
                        const base::Logf& logf) {
  auto [step_ctx, end_step] = base::WithTimeout(ctx, bound);
  // Cancelled by the task when the step returns, which is what releases the door below. It derives
  // from `ctx`, so the caller's end releases the door too.
  auto [done, finished] = base::WithCancel(ctx);
  base::Status out;
  base::TaskGroup task;
  task.Go([&, step_ctx = step_ctx, finished = finished] {
    // Written by the task and read only after Wait, so it needs no lock.
    out = step(step_ctx);
    finished();
  });
  const std::string refusal = std::string(kRefusal) + std::string(reason);
  base::Status held = holdDoor(
      cfg, ctx, local, [&refusal] { return refusal; }, done, logf);
  // The door can return before the step has finished. Ending the step's context first spares Wait
  // the rest of the bound, and Wait must come before any return because the task holds references
  // to this function's locals.
  end_step();
  task.Wait();
  // An error from the door takes precedence over the step's own result, which may be no more than
  // the effect of being cancelled.
  if (!held) return held;
  return out;
}

base::Status awaitStableUpdate(const base::Context& ctx, const selfupdate::Layout& layout,
                               const FinishTools& tools, const base::Logf& logf) {
  // Taken before the trigger, so that a quick verdict is not missed. The second taken off allows
  // for a verdict time cut to whole seconds: triggered at 10.4 and stamped 10, it is still later
  // than 9.4.
  const base::Time start =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
      std::chrono::seconds(1);
  auto [message, started] = layout.Trigger(ctx, *tools.tasks, "pelmor-update", "stable", false);
  if (!started) return started;
  logf("install: {}", message);
  for (;;) {
    // The result file may still hold the verdict of an earlier update; only one later than `start`
    // answers this trigger.
    if (std::optional<selfupdate::Result> r = layout.ReadResult(); r && r->at > start) {
      if (r->ok) {
        logf("install: the update to stable: {}", r->line);
        return {};
      }
      // The result line stays in the message because retryAfter searches it for signs of an
      // unreachable channel.
      return base::Fail(base::Errorf("the update to stable failed: {}", r->line));
    }
    // False once the context has ended, by the step's bound or by the caller, so a task that never
    // reports cannot keep the loop going.
    if (!ctx.WaitFor(tools.result_poll)) {
      return base::Fail(base::Wrapf(ctx.Err().error(), "no verdict from the update to stable"));
    }
  }
}

base::Status fetchImage(const Config& cfg, const base::Context& ctx,
                        const selfupdate::Layout& layout, const FinishTools& tools,
                        const base::Logf& logf) {
  base::Result<install::Manifest> m = install::ReadManifest(layout.ManifestPath());
  if (!m) return base::Fail(base::Wrapf(m.error(), "the installed release's manifest"));
  // Without a name there is nothing to fetch. The failure leads to a hold, after which the update
  // runs again and may install a release that does name an image.
  if (m->vm.empty()) {
    return base::Fail(base::Errorf("the installed release {} names no guest image", m->version));
  }
  base::Result<selfupdate::Keyring> keyring = selfupdate::NewKeyring({cfg.update_keyring});
  if (!keyring) return base::Fail(keyring.error());
  const std::string staging = cfg.data_folder.Under({"staging"});
  std::error_code ec;
  // Clears what an interrupted download may have left. A folder that does not exist is not an
  // error here.
  std::filesystem::remove_all(staging, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "remove", staging));
  // Removes the staging folder on every return below, after success too, so lay_down must have
  // moved out what it wants to keep. A removal that fails here is ignored, as the next attempt
  // starts by clearing the folder.
  struct RemoveStaging {
    const std::string& dir;
    ~RemoveStaging() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_staging{staging};
  logf("install: fetching the guest image {} from {}", m->vm, cfg.channel_url);
  install::Fetcher fetcher{
      .base_url = cfg.channel_url,
      .chain = std::string(kGuestChain),
      .platform = std::string(kGuestPlatform),
      .keyring = *keyring,
      .client = tools.client != nullptr ? tools.client : &internal::imageClient(),
      .logf = logf};
  // Returning here keeps lay_down from seeing a release whose fetch or verification failed.
  if (auto s = fetcher.FetchVerified(ctx, m->vm, staging); !s) return s;
  return tools.lay_down(ctx, staging);
}

}  // namespace

namespace internal {

base::Duration retryAfter(const base::Error& err) {
  // An update failure read from the result file is plain text with no error type left, so besides
  // the typed check the message is searched for the phrases that mean the channel was not reached.
  const std::string& text = err.message();
  if (install::Unreachable(err) ||
      text.find("could not reach the channel: ") != std::string::npos ||
      text.find("could not fetch a bootstrap agent from ") != std::string::npos) {
    return kFinishRetryUnreachable;
  }
  return kFinishRetryOther;
}

std::string finishBody(const Config& cfg, const base::Error& cause, base::Duration hold) {
  const std::string in = base::FormatDuration(hold);
  // Uses the same test that sets the period, so the advice fits the wait: checking the connection
  // for the short one, a fixed release for the long one.
  if (retryAfter(cause) == kFinishRetryOther) {
    return "Pelmor's first start downloaded the current release, and it could not be installed "
           "or started on this computer: " +
           cause.message() + ". It tries again in " + in +
           ", in case a fixed release has been published.";
  }
  return "Pelmor's first start downloads the rest of the install from " + hostOf(cfg.channel_url) +
         " and could not reach it: " + cause.message() + ". It tries again in " + in +
         "; check this computer's internet connection.";
}

// Works out what remains of a hold that began before this start, from two files, and keeps the
// longer remainder with its cause. With neither file giving a wait, the install is tried at once.
std::pair<base::Duration, std::optional<base::Error>> finishHold(const selfupdate::Layout& layout,
                                                                 base::Time now) {
  base::Duration hold{};
  std::optional<base::Error> cause;
  if (base::Result<base::FileStat> st = base::Stat(layout.FailurePath())) {
    if (base::Result<std::string> text = base::ReadFile(layout.FailurePath())) {
      std::string_view line = base::TrimSpace(*text);
      // The line is a release and a reason split at the first space. Without a space, substr takes
      // the whole line as the release and the reason stays empty.
      const size_t space = line.find(' ');
      const std::string_view release = line.substr(0, space);
      const std::string_view reason = space == std::string_view::npos ? "" : line.substr(space + 1);
      cause = base::Errorf("release {} did not start on this computer and was reverted: {}",
                           release, reason);
      // The file's modification time marks when the hold began: written 20 minutes ago, it leaves
      // 40 of the 60 minutes.
      hold = clamp(kFinishRetryOther - (now - base::Time(st->modified)), kFinishRetryOther);
    }
  }
  if (std::optional<selfupdate::Result> r = layout.ReadResult(); r && !r->ok) {
    base::Error failed = base::Errorf("the update to stable failed: {}", r->line);
    const base::Duration period = retryAfter(failed);
    // An unreachable channel reported 30 seconds ago leaves 90 of its 120 seconds; a result older
    // than its period leaves zero.
    const base::Duration from_result = clamp(period - (now - r->at), period);
    // On a tie the reverted release remains the cause.
    if (from_result > hold) {
      hold = from_result;
      cause = failed;
    }
  }
  // A cause is returned exactly when there is a wait, and finishInstall relies on this when it
  // dereferences the cause.
  if (hold <= base::Duration::zero()) return {base::Duration::zero(), std::nullopt};
  return {hold, cause};
}

}  // namespace internal

void restoreSetAsideImage(const Config& cfg, const base::Logf& logf) {
  const std::string& image = cfg.guest_image;
  if (image.empty()) return;
  // Only a definite "no such file" goes on. After any other error the image may well exist, and
  // the rename below would replace it.
  if (base::Result<base::FileStat> st = base::Stat(image); st || st.error().Errno() != ENOENT) {
    return;
  }
  const std::string prev = image + ".prev";
  // With no set-aside image either, this is no interrupted swap, and the caller goes on to treat
  // it as a fresh install.
  if (!base::Stat(prev)) return;
  if (std::rename(prev.c_str(), image.c_str()) != 0) {
    logf("install: could not put the set-aside guest image {} back: {}", prev,
         base::Error::FromErrno(errno, "rename", prev + " " + image));
    return;
  }
  // Done only after the old image is back, so a failed rename leaves the staged one where it was.
  std::error_code ec;
  std::filesystem::remove(image + ".next", ec);
  (void)atomicfile::SyncDir(folderOf(image));
  logf(
      "install: an image swap was cut short; {} is back in place as {} and the staged image "
      "dropped",
      prev, image);
}

base::Status placeGuestImage(const Config& cfg, const std::string& staging,
                             const base::Logf& logf) {
  const std::string from = staging + "/nixos.qcow2";
  // A rename puts the image in place in one step, so no half-written image appears under its final
  // name. It works only within one file system, so `staging` has to be on the same one as the
  // image.
  if (std::rename(from.c_str(), cfg.guest_image.c_str()) != 0) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "rename", from + " " + cfg.guest_image),
                    "lay down the image"));
  }
  // A failed flush returns before the release is recorded, so the record does not run ahead of an
  // image that may not be on disk.
  if (base::Status s = atomicfile::SyncDir(folderOf(cfg.guest_image)); !s) return s;
  // The release the image came with is the one the guest now runs, as `pelmor version` says.
  if (base::Result<std::string> manifest =
          base::ReadFile(staging + "/" + std::string(install::kManifestName))) {
    // An unreadable manifest just skips the record; the image is in place and the call still
    // succeeds.
    internal::rememberGuestRelease(cfg, *manifest, logf);
  }
  return {};
}

base::Result<std::shared_ptr<diskFill>> finishInstall(const Config& cfg, const base::Context& ctx,
                                                      LocalRequests& local, notify::Notifier* n,
                                                      const base::Logf& logf,
                                                      const FinishTools& tools) {
  // Has to run before the image is examined, or a swap cut short by a power loss would look like a
  // fresh install and start a long download.
  restoreSetAsideImage(cfg, logf);
  const std::string& image = cfg.guest_image;
  // The disks are made whenever the image is there or cannot be examined (or none is named).
  if (image.empty()) return startFill(cfg, logf);
  base::Result<base::FileStat> st = base::Stat(image);
  if (st || st.error().Errno() != ENOENT) {
    // Not sent when the image could not be examined, since the message says that it is in place.
    if (st) raiseResolved(ctx, n, logf);
    return startFill(cfg, logf);
  }
  logf(
      "install: no guest image at {}; finishing the install -- the self-update to stable, then "
      "the image",
      image);
  const selfupdate::Layout layout = selfupdate::New(cfg.update_base, cfg.update_run_dir);
  auto [hold, cause] = internal::finishHold(
      layout,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  // Started once the agent is current, so that the disks are made while the image downloads.
  std::shared_ptr<diskFill> fill;
  for (;;) {
    if (hold > base::Duration::zero()) {
      // Later passes come here with the full period of the last failure; the first comes with
      // whatever finishHold found left, often nothing.
      if (auto s = finishHoldOff(cfg, ctx, local, n, hold, *cause, logf); !s) {
        return base::Fail(s.error());
      }
    }
    // Runs again on each pass, even when only the image failed, so a release published during the
    // hold is picked up before the next fetch.
    base::Status done = finishStep(
        cfg, ctx, local, kFinishUpdateBound, "updating pelmor before its first start",
        [&](const base::Context& c) { return awaitStableUpdate(c, layout, tools, logf); }, logf);
    if (done) {
      // Started on the first successful update and kept across retries, so a failed image download
      // does not start a second fill. Leaving the loop with success implies that it is set.
      if (fill == nullptr) fill = startFill(cfg, logf);
      done = finishStep(
          cfg, ctx, local, kFinishImageBound, "fetching the VM image",
          [&](const base::Context& c) { return fetchImage(cfg, c, layout, tools, logf); }, logf);
    }
    if (done) break;
    // Once the caller has ended, the step's failure is just a consequence: the context's own error
    // is returned and no further hold is announced.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    hold = internal::retryAfter(done.error());
    cause = done.error();
  }
  raiseResolved(ctx, n, logf);
  return fill;
}

}  // namespace pelmor::host
