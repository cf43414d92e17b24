/*
 * Implements file status, InputFile and OutputFile with Linux system calls. A failed call becomes
 * an Error built from errno, the operation's name and the path, which is why open files keep their
 * path. The three ways of asking for a status share statOf, so they report kind, size, mode and
 * time alike.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/input_file.h"
#include "base/output_file.h"

namespace pelmor::base {
namespace {

// Kinds other than file, folder and link, such as sockets and pipes, keep the default kOther.
FileStat statOf(const struct stat& st) {
  FileStat out;
  if (S_ISREG(st.st_mode)) {
    out.kind = FileStat::Kind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FileStat::Kind::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = FileStat::Kind::kLink;
  }
  out.size = static_cast<int64_t>(st.st_size);
  // Drops the file type bits, which `kind` already covers; set-user-ID, set-group-ID and sticky
  // bits stay.
  out.mode = st.st_mode & 07777;
  out.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

}  // namespace

Result<FileStat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", path));
  return statOf(st);
}

Result<FileStat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return statOf(st);
}

Result<InputFile> InputFile::Open(const std::string& path, Follow follow) {
  int flags = O_RDONLY | O_CLOEXEC;
  // Concerns the last component of the path; links in the folders before it are still followed.
  if (follow == Follow::kNo) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return InputFile(path, fd);
}

void InputFile::close() {
  // The handle is set to -1 as it is closed, so the destructor does nothing after an earlier
  // close.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<size_t> InputFile::Read(char* data, size_t size) {
  while (true) {
    ssize_t n = ::read(static_cast<int>(handle_), data, size);
    // The count may be below `size` before the end of the file; callers loop until 0.
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR means a signal came before any data was read, so the call is repeated.
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
  }
}

Result<size_t> InputFile::ReadAt(char* data, size_t size, uint64_t offset) {
  while (true) {
    // pread leaves the file offset alone, so Read goes on from where it was.
    ssize_t n = ::pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
  }
}

Result<FileStat> InputFile::Stat() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return Fail(Error::FromErrno(errno, "stat", path_));
  }
  return statOf(st);
}

Result<OutputFile> OutputFile::Open(const std::string& path, Options options) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= options.mode == Mode::kAppend ? O_APPEND : O_TRUNC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  // `perm` applies when the file is created here, less the umask; an existing file keeps its mode.
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.perm));
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return OutputFile(path, fd);
}

Status OutputFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path_));
    }
    // A write may take part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<FileStat> OutputFile::Stat() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return Fail(Error::FromErrno(errno, "stat", path_));
  }
  return statOf(st);
}

Status OutputFile::Close() {
  // A second Close is a success that does nothing.
  if (handle_ < 0) return {};
  // Linux releases the descriptor even when close reports an error: never retried.
  if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0) {
    return Fail(Error::FromErrno(errno, "close", path_));
  }
  return {};
}

}  // namespace pelmor::base
