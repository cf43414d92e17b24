// The run folder's messages between the agent, the update task and its launcher, and the
// start of the update task.
#include <algorithm>
#include <filesystem>

#include "agent/selfupdate/layout.h"
#include "base/duration.h"
#include "base/input_file.h"
#include "base/mkdir_all.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::selfupdate {
namespace {

using Kind = atomicfile::internal::Filesystem::Kind;

// Text before the first space, and after it ("" when there is none).
std::pair<std::string, std::string> splitFirst(std::string_view text) {
  // Only the first space splits, so "failed install: no" gives "failed" and "install: no".
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

}  // namespace

// The target must be one word without a slash, so that the file stays a single line holding a
// single name. The check comes before the folder is made, so a refused target leaves nothing on
// disk.
base::Status Layout::WriteTarget(std::string_view target) const {
  if (target.empty() || target.find_first_of("/\n\r \t") != std::string_view::npos) {
    return base::Fail(base::Errorf("selfupdate: bad update target {}", base::Quote(target)));
  }
  if (base::Status made = fs_->mkdirAll(run_dir_, 0755); !made) return made;
  return writeSmall(TargetPath(), std::string(target) + "\n");
}

// The message is one line, the release and then the reason, which TakeFailure splits at the first
// space. Line feeds in the reason become spaces to keep it so, and the release itself must hold no
// space.
base::Status Layout::WriteFailure(std::string_view release, std::string_view reason) const {
  if (base::Status made = fs_->mkdirAll(run_dir_, 0755); !made) return made;
  std::string one_line(reason);
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  return writeSmall(FailurePath(), fmt::format("{} {}\n", release, one_line));
}

base::Status Layout::WriteStarted(std::string_view release) const {
  if (base::Status made = fs_->mkdirAll(run_dir_, 0755); !made) return made;
  return writeSmall(StartedPath(), std::string(release) + "\n");
}

// A file that is missing or cannot be read gives "", the same as an empty one.
std::string Layout::StartedRelease() const {
  base::Result<std::string> text = base::ReadFile(StartedPath(), 4096);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

void Layout::ClearStarted() const { (void)fs_->remove(StartedPath()); }

// Hands a failure out once: the file is removed as soon as it has been read and before it is
// parsed, so a blank message is used up too instead of being found again on each call. If the read
// fails, the file stays.
std::optional<std::pair<std::string, std::string>> Layout::TakeFailure() const {
  base::Result<std::string> text = base::ReadFile(FailurePath(), 64 << 10);
  if (!text) return std::nullopt;
  (void)fs_->remove(FailurePath());
  auto [release, reason] = splitFirst(base::TrimSpace(*text));
  if (release.empty()) return std::nullopt;
  return std::pair{release, reason};
}

std::optional<Result> Layout::ReadResult() const {
  // Through base's own file calls: on Windows they open with delete sharing, so the launcher's
  // rename of a fresh verdict over this one never fails while it is looked at.
  base::Result<base::FileStat> st = base::Stat(ResultPath());
  if (!st) return std::nullopt;
  // The time is taken before the text. If a new verdict replaces the file in between, its text is
  // paired with the older time, and at worst one poll passes it over. The other order could pair
  // an old text with a new time and accept an earlier run's verdict.
  base::Result<std::string> text = base::ReadFile(ResultPath(), 64 << 10);
  if (!text) return std::nullopt;
  auto [word, line] = splitFirst(base::TrimSpace(*text));
  // The whole first word has to match, so "okay fine" is no verdict.
  if (word != "ok" && word != "failed") return std::nullopt;
  const base::Time at = st->modified;
  return Result{word == "ok", line, at};
}

// Trigger passes a time one second before its own start, which allows for file times coarser than
// the clock. With a start at 100.4 s the bound is 99.4 s, and a verdict stamped 100 s still
// counts.
std::optional<Result> Layout::verdictSince(base::Time since) const {
  std::optional<Result> verdict = ReadResult();
  if (!verdict || verdict->at <= since) return std::nullopt;
  return verdict;
}

// Returns a message to show and the status beside it. The steps are ordered: the target is on disk
// before the task starts, and a missing launcher ends the call before the scheduler is asked.
// Without `wait`, success means only that the task was started.
std::pair<std::string, base::Status> Layout::Trigger(const base::Context& ctx, TaskScheduler& tasks,
                                                     std::string_view unit, std::string_view target,
                                                     bool wait) const {
  if (base::Status written = WriteTarget(target); !written) return {"", written};
  // A verdict older than this call belongs to an earlier run.
  base::Time started =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
      std::chrono::seconds(1);
  std::string name = unit.empty() ? std::string(kDefaultUpdateTask) : std::string(unit);

  // kindOf reports a missing file as a kind and not as an error, so the ENOENT text is built here
  // to make both causes read alike.
  if (base::Result<Kind> launcher = fs_->kindOf(LauncherPath(), true);
      !launcher || *launcher == Kind::kMissing) {
    std::string why = launcher ? base::Error::FromErrno(ENOENT, "stat", LauncherPath()).message()
                               : launcher.error().message();
    base::Error err = base::Errorf(
        "this machine has no update launcher ({}); reinstall pelmor to keep updating", why);
    return {err.message(), base::Fail(err)};
  }
  TaskScheduler::Started run = tasks.Run(ctx, name);
  std::string output(base::TrimSpace(run.output));
  if (!run.status) {
    base::Error err = base::Wrapf(run.status.error(), "start {}", name);
    err =
        base::Error::Wrapping(fmt::format("{} ({})", err.message(), output), {run.status.error()});
    // A caller that does not wait gets the reason only in the status; one that waits also gets a
    // message, preferably the command's own output.
    if (!wait) return {"", base::Fail(err)};
    std::string message = !output.empty() ? output : err.message();
    return {message, base::Fail(base::Error::Wrapping(message, {err}))};
  }
  if (!wait) return {"update run started (" + UpdateLogPath() + ")", {}};

  // The limit runs on the steady clock, so setting the system time neither cuts the wait short nor
  // stretches it. The verdict's age needs the system clock, since it is compared with a file time.
  base::SteadyTime deadline = std::chrono::steady_clock::now() + timings_.limit;
  while (true) {
    // The verdict is looked for before the deadline is tested, so one that arrives during the last
    // pause is still taken.
    if (std::optional<Result> verdict = verdictSince(started)) {
      if (verdict->ok) {
        if (verdict->line.empty()) {
          return {"update run finished without a result line (see " + UpdateLogPath() + ")", {}};
        }
        return {verdict->line, {}};
      }
      // The reason falls back from the verdict's line to the start command's output and then to a
      // plain "failed", so the error is never blank.
      std::string message = !verdict->line.empty() ? verdict->line : output;
      if (message.empty()) message = "failed";
      return {message, base::Fail(base::Error(message))};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      base::Error err = base::Errorf("the {} task left no verdict within {}", name,
                                     base::FormatDuration(timings_.limit));
      return {err.message(), base::Fail(err)};
    }
    // A false return means the context ended during the pause; its error then becomes the result.
    if (!ctx.WaitFor(timings_.poll)) {
      base::Error err = ctx.Err().error();
      return {err.message(), base::Fail(err)};
    }
  }
}

}  // namespace pelmor::selfupdate
