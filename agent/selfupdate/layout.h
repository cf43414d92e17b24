// The installed-version layout: the committed agent and its members in one folder, the staged
// candidate beside them as ".next" names, the replaced ones as ".prev" until a commit or a
// revert, and the short messages that pass through the run folder between the update task and
// the agent. Everything lives in names, contents and directory links, so that any process can
// read it and a crash at any step leaves a state the next update run recognises and repairs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/selfupdate/task_scheduler.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::selfupdate {

// The members of the layout, in swap order.
inline constexpr std::string_view kAgentEntry = "pelmor-agent.exe";
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kNetWrapEntry = "pelmor-net-wrap";
inline constexpr std::string_view kTrayEntry = "pelmor-tray.exe";
inline constexpr std::string_view kQEMUEntry = "qemu";
inline constexpr std::string_view kGuestEntry = "guest";
inline constexpr std::string_view kDefaultUpdateTask = "pelmor-update";

// The update launcher in Base that the update task runs.
#ifdef _WIN32
inline constexpr std::string_view kLauncherName = "pelmor-update.ps1";
#else
inline constexpr std::string_view kLauncherName = "pelmor-update.sh";
#endif

// A verdict the update launcher left.
struct Result {
  bool ok = false;
  std::string line;
  base::Time at{};
};

class Layout {
 public:
  // Paths as given; New cleans them and fills in the defaults.
  Layout(std::string base, std::string run_dir, atomicfile::internal::Filesystem& fs);

  const std::string& Base() const { return base_; }
  const std::string& RunDir() const { return run_dir_; }

  std::string AgentPath() const { return in(kAgentEntry); }
  std::string ManifestPath() const { return in(kManifestEntry); }
  std::string NetWrapPath() const { return in(kNetWrapEntry); }
  std::string TrayPath() const { return in(kTrayEntry); }
  std::string QEMUPath() const { return in(kQEMUEntry); }
  std::string GuestPath() const { return in(kGuestEntry); }
  std::string NextPath() const { return AgentPath() + ".next"; }
  std::string NextManifestPath() const { return ManifestPath() + ".next"; }
  std::string NextNetWrapPath() const { return NetWrapPath() + ".next"; }
  std::string NextTrayPath() const { return TrayPath() + ".next"; }
  std::string NextQEMUPath() const { return QEMUPath() + ".next"; }
  std::string NextGuestPath() const { return GuestPath() + ".next"; }
  std::string PrevPath() const { return AgentPath() + ".prev"; }
  std::string QEMUTree(std::string_view release) const;
  std::string GuestTree(std::string_view release) const;
  std::string GoodGuestPath() const { return in("guest.good"); }
  std::string GuestRevertedPath() const { return in("guest.reverted"); }
  std::string LauncherPath() const { return in(kLauncherName); }
  std::string TargetPath() const { return run_dir_ + "/update-target"; }
  std::string FailurePath() const { return run_dir_ + "/update-failure"; }
  std::string ResultPath() const { return run_dir_ + "/update-result"; }
  // The verdict of an update whose new agent started, kept until its commit or revert is done.
  std::string StartedPath() const { return run_dir_ + "/update-started"; }
  // The update task's log: log/pelmor-update.log beside Base.
  std::string UpdateLogPath() const;

  bool NextStaged() const;
  bool Interrupted() const;
  std::optional<std::string> CommittedQEMUTree() const { return linkTarget(QEMUPath()); }
  std::optional<std::string> NextQEMUTree() const { return linkTarget(NextQEMUPath()); }
  std::optional<std::string> CommittedGuestTree() const { return linkTarget(GuestPath()); }
  std::optional<std::string> NextGuestTree() const { return linkTarget(NextGuestPath()); }
  std::string CommittedGuestRelease() const;
  std::string GoodGuestRelease() const;
  std::optional<std::string> GuestReverted() const;
  std::optional<Result> ReadResult() const;
  // The release and the reason, once; the file is gone afterwards.
  std::optional<std::pair<std::string, std::string>> TakeFailure() const;

  // Staging: each writes only a ".next" name.
  base::Status StageNext(const atomicfile::internal::Fill& fill) const;
  base::Status StageNextNetWrap(const atomicfile::internal::Fill& fill) const;
  base::Status StageNextTray(const atomicfile::internal::Fill& fill) const;
  base::Status StageNextManifest(std::string_view bytes) const;
  base::Status StageNextQEMU(const std::string& tree) const;
  base::Status StageNextGuest(const std::string& tree) const;
  base::Status DiscardNextBundle() const;

  // The transaction's steps; the names moved, restored or removed so far come back with an
  // error too, so that a caller can say how far it got.
  using Names = std::vector<std::string>;
  std::pair<Names, base::Status> Swap() const;
  std::pair<Names, base::Status> Revert() const;
  base::Status Commit() const;

  base::Status MarkGuestGood(std::string_view release) const;
  base::Status MarkGuestReverted(std::string_view release) const;
  std::pair<Names, base::Status> PruneGuestTrees() const;
  std::pair<Names, base::Status> PruneQEMUTrees() const;

  base::Status WriteTarget(std::string_view target) const;
  base::Status WriteFailure(std::string_view release, std::string_view reason) const;
  base::Status WriteStarted(std::string_view release) const;
  // The release `update-started` names, "" when there is none.
  std::string StartedRelease() const;
  void ClearStarted() const;

  // Writes the target, starts the task `unit` ("pelmor-update" when empty) and, with `wait`,
  // follows it to its verdict. The message comes back with the error too.
  std::pair<std::string, base::Status> Trigger(const base::Context& ctx, TaskScheduler& tasks,
                                               std::string_view unit, std::string_view target,
                                               bool wait) const;

  // How the task's verdict is awaited; shorter in tests.
  struct TriggerTimings {
    base::Duration poll = std::chrono::seconds(1);
    base::Duration limit = std::chrono::minutes(65);
  };
  void SetTriggerTimings(TriggerTimings timings) { timings_ = timings; }

 private:
  std::string in(std::string_view name) const { return base_ + "/" + std::string(name); }
  std::optional<std::string> linkTarget(const std::string& link) const;
  base::Status stageTreeLink(const std::string& tree, std::string_view prefix,
                             const std::string& link) const;
  std::pair<Names, base::Status> pruneTrees(
      std::string_view prefix, const std::vector<std::optional<std::string>>& keep) const;
  base::Status writeSmall(const std::string& path, std::string_view data) const;
  base::Result<std::string> setAside(std::string_view entry) const;
  std::optional<Result> verdictSince(base::Time since) const;

  std::string base_;
  std::string run_dir_;
  atomicfile::internal::Filesystem* fs_;
  TriggerTimings timings_;
};

// The layout at `base` and `run_dir` (each cleaned lexically; an empty one takes the data
// folder's "agent" or "run"), on the system's file operations unless `fs` is given.
Layout New(std::string_view base, std::string_view run_dir,
           atomicfile::internal::Filesystem* fs = nullptr);

namespace internal {
// Go's filepath.Clean for slash paths.
std::string cleanPath(std::string_view path);
// A number in base 36 (0-9 then a-z).
std::string base36(uint64_t value);
}  // namespace internal

}  // namespace pelmor::selfupdate
