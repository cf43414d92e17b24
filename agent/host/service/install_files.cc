/*
 * Carries out the file steps of an install over a Filesystem interface, so that single steps can
 * be made to fail. The public functions pass the system's file system to their counterparts in
 * internal. installFile prepares a complete temporary file before the rename touches the
 * destination, and freshDir builds on removeRetried before it creates the folder again.
 */
#include "agent/host/service/install_files.h"

#include <cerrno>
#include <filesystem>

#include "base/duration.h"
#include "base/input_file.h"
#include "base/strings.h"

namespace pelmor::host {
namespace internal {

base::Status installFile(atomicfile::internal::Filesystem& fs, const std::string& from,
                         const std::string& to, mode_t mode) {
  base::Result<base::InputFile> in = base::InputFile::Open(from);
  if (!in) return base::Fail(in.error());
  base::Result<base::FileStat> st = in->Stat();
  if (!st) return base::Fail(st.error());
  const std::string temp = to + kInstallTemp;
  // No leftover is the usual case and passes; another removal error ends the install before
  // anything is created.
  if (base::Status gone = fs.remove(temp); !gone && !gone.error().IsNotExist()) return gone;
  // The final mode from the creation on: a narrower one never stands wider for a moment.
  const mode_t bits = mode != 0 ? mode : static_cast<mode_t>(st->mode);
  base::Result<std::unique_ptr<atomicfile::internal::Handle>> out = fs.createExclusive(temp, bits);
  if (!out) return base::Fail(out.error());
  // For failures while the temporary file is still open: it is closed first, then removed, and the
  // first error is the one returned. After the Close below, failures only remove the file.
  auto abandon = [&](base::Error err) {
    (void)(*out)->Close();
    (void)fs.remove(temp);
    return base::Fail(std::move(err));
  };
  std::string buffer(size_t{1} << 20, '\0');
  while (true) {
    base::Result<size_t> n = in->Read(buffer.data(), buffer.size());
    if (!n) return abandon(base::Wrapf(n.error(), "copy {}", from));
    if (*n == 0) break;
    if (base::Status w = (*out)->Write(std::string_view(buffer.data(), *n)); !w) {
      return abandon(base::Wrapf(w.error(), "copy {}", from));
    }
  }
  // Flushed before the rename, so that a crash soon after it does not leave the new name on
  // contents that never reached the disk.
  if (base::Status s = (*out)->Sync(); !s) return abandon(s.error());
  if (base::Status c = (*out)->Close(); !c) {
    (void)fs.remove(temp);
    return c;
  }
  // The one step that changes `to`; a failure up to here leaves the old file in place.
  if (base::Status r = fs.rename(temp, to); !r) {
    (void)fs.remove(temp);
    return r;
  }
  return {};
}

base::Status removeRetried(atomicfile::internal::Filesystem& fs, const std::string& folder,
                           const base::Logf& logf, base::Clock& clock) {
  // Taken before the first attempt, so the time that attempt needs counts towards the bound.
  const base::SteadyTime first = clock.SteadyNow();
  base::Status removed = fs.removeAll(folder);
  if (removed) return {};
  logf("{}; retrying for up to {}", removed.error(), base::FormatDuration(kRemoveBound));
  while (clock.SteadyNow() - first < kRemoveBound) {
    // A sleep that reports failure ends the retries early, and the last removal error is returned.
    if (!clock.Sleep(base::Context::Background(), kRemoveRetry)) break;
    removed = fs.removeAll(folder);
    if (removed) return {};
  }
  return removed;
}

}  // namespace internal

base::Status installFile(const std::string& from, const std::string& to, mode_t mode) {
  return internal::installFile(atomicfile::internal::systemFilesystem(), from, to, mode);
}

base::Status removeRetried(const std::string& folder, const base::Logf& logf, base::Clock& clock) {
  return internal::removeRetried(atomicfile::internal::systemFilesystem(), folder, logf, clock);
}

base::Status freshDir(const std::string& folder, const base::Logf& logf, base::Clock& clock) {
  // Holds logf by reference, which is enough because the tagged Logf is used only during this
  // call.
  const base::Logf tagged([&logf](std::string_view line) { logf("install: {}", line); });
  if (base::Status s = removeRetried(folder, tagged, clock); !s) return s;
  return atomicfile::internal::systemFilesystem().mkdirAll(folder, 0755);
}

base::Status relink(const std::string& target, const std::string& link) {
  return internal::relink(atomicfile::internal::systemFilesystem(), target, link);
}

namespace internal {
base::Status relink(atomicfile::internal::Filesystem& fs, const std::string& target,
                    const std::string& link) {
  // A symbolic link cannot be created over an existing name, so the old one goes first.
  if (base::Status gone = fs.remove(link); !gone && gone.error().Errno() != ENOENT) return gone;
  return fs.symlink(target, link);
}
}  // namespace internal

base::Status runCommand(const base::Context& ctx, base::CommandRunner& runner,
                        const std::vector<std::string>& argv) {
  base::RunResult r = runner.Run(ctx, argv);
  if (r.ok()) return {};
  // argv must hold at least the program: argv[0] and begin() + 1 are used unchecked.
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  return base::Fail(
      base::Error::Wrapping(fmt::format("{} {}: {}: {}", argv[0], base::Join(rest, " "),
                                        r.status.error(), base::TrimSpace(r.output)),
                            {r.status.error()}));
}

}  // namespace pelmor::host
