// A file opened for reading piece by piece (hashing, copying, bounded reads, reads at an
// offset), and what a path names, with Go's error texts on every system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace pelmor::base {

// What a path names, as Go's os.Lstat and os.Stat see it.
struct FileStat {
  enum class Kind { kFile, kDir, kLink, kOther };
  Kind kind = Kind::kOther;
  int64_t size = 0;
  // The permission bits (0755). On Windows as Go gives them: 0666, 0444 for a read-only file,
  // with 0111 added for a folder.
  uint32_t mode = 0;
  std::chrono::system_clock::time_point modified;
};

// The path itself, a symbolic link not followed. Errors read "lstat PATH: ...".
Result<FileStat> Lstat(const std::string& path);
// What the path leads to. Errors read "stat PATH: ...".
Result<FileStat> Stat(const std::string& path);

class InputFile {
 public:
  enum class Follow { kYes, kNo };
  // Errors read "open PATH: ..."; with Follow::kNo a symbolic link at the path is refused
  // ("too many levels of symbolic links", as O_NOFOLLOW).
  static Result<InputFile> Open(const std::string& path, Follow follow = Follow::kYes);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Up to `size` bytes from the current offset; 0 at the end of the file. Errors read
  // "read PATH: ...".
  Result<size_t> Read(char* data, size_t size);
  // Up to `size` bytes at `offset`; 0 past the end. On Windows this also moves the offset Read
  // goes on from: a caller reads a file one way or the other.
  Result<size_t> ReadAt(char* data, size_t size, uint64_t offset);
  // What the open file is. Errors read "stat PATH: ...".
  Result<FileStat> Stat() const;

 private:
  InputFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void close();

  std::string path_;
  // The descriptor on Linux, the HANDLE on Windows; -1 when none.
  intptr_t handle_ = -1;
};

}  // namespace pelmor::base
