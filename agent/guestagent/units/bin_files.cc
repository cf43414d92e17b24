/*
 * Small file operations for staging and swapping binaries, built on POSIX calls that report errors
 * as base::Status with the errno, the operation and the path. Files sit in two folders from
 * BinDirs, and suffixes on the names in kBinNames mark their state, such as ".next" for staged.
 * Content is written in chunks, then made executable and synced; a rename followed by a folder
 * sync makes a new name last.
 */
#include "agent/guestagent/units/bin_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::guestagent::internal {

namespace {

// A write may accept only part of the data: if 4 of 10 bytes go out, the loop retries with the
// other 6. An interrupted call is repeated with nothing dropped.
base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The mode counts only when open creates the file, and the umask can narrow it.
base::Status writeWith(const std::string& path, std::string_view data, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  base::Status written = writeAll(fd, data, path);
  // A close error is reported only if the writes succeeded, so the first failure wins.
  if (::close(fd) != 0 && written) {
    return base::Fail(base::Error::FromErrno(errno, "close", path));
  }
  return written;
}

}  // namespace

std::string binPath(const BinDirs& dirs, std::string_view file) {
  return fmt::format("{}/{}", dirs.bin, file);
}

std::string runPath(const BinDirs& dirs, std::string_view file) {
  return fmt::format("{}/{}", dirs.run, file);
}

base::Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return base::Fail(base::Error::FromErrno(errno, "mkdir", path));
}

// A fresh chunk empties the file and later ones append, so chunks must arrive in order with only
// the first marked fresh.
base::Status writeChunk(const std::string& path, std::string_view data, bool fresh) {
  return writeWith(path, data, fresh ? O_TRUNC : O_APPEND, 0755);
}

base::Status makeExecutableAndSync(const std::string& path) {
  // Sets the mode outright, because the one given to open is subject to the umask and ignored for
  // an existing file.
  if (::chmod(path.c_str(), 0755) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  const int synced = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (synced != 0) return base::Fail(base::Error::FromErrno(saved, "sync", path));
  return {};
}

base::Status writeSmall(const std::string& path, std::string_view data) {
  return writeWith(path, data, O_TRUNC, 0644);
}

base::Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename", from + " " + to));
  }
  return {};
}

base::Status syncDir(const std::string& path) { return atomicfile::SyncDir(path); }

base::Status exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as absent.
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  return {};
}

// A missing file counts as success, so cleanup can be repeated.
base::Status removeQuiet(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(base::Error::FromErrno(errno, "remove", path));
}

// The fallback covers a failed read only; a blank file gives an empty string.
std::string readTrimmed(const std::string& path, std::string_view fallback) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return std::string(fallback);
  return std::string(base::TrimSpace(*text));
}

// Best effort: one failed removal does not stop the others.
void discardStaged(const BinDirs& dirs) {
  for (std::string_view name : kBinNames) {
    (void)removeQuiet(binPath(dirs, fmt::format("{}.next", name)));
    (void)removeQuiet(binPath(dirs, fmt::format("{}.part", name)));
    (void)removeQuiet(runPath(dirs, fmt::format("{}.update", name)));
  }
  (void)removeQuiet(binPath(dirs, "RELEASE.next"));
}

// Returns bare names without the suffix, in kBinNames order.
std::vector<std::string> stagedSet(const BinDirs& dirs) {
  std::vector<std::string> staged;
  for (std::string_view name : kBinNames) {
    if (exists(binPath(dirs, fmt::format("{}.next", name)))) staged.emplace_back(name);
  }
  return staged;
}

std::string pickerRan(const BinDirs& dirs, std::string_view name) {
  std::string word = readTrimmed(runPath(dirs, fmt::format("{}.ran", name)), "");
  // Missing and blank files both arrive here as empty text and become "unknown".
  return word.empty() ? "unknown" : word;
}

}  // namespace pelmor::guestagent::internal
