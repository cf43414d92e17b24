// A file opened for writing piece by piece (logs that grow, copies, records written in place),
// with Go's error texts on every system. Files replaced whole go through atomicfile instead.
// Built beside InputFile (input_file_linux.cc, input_file_windows.cc), whose facts it shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/input_file.h"

namespace pelmor::base {

class OutputFile {
 public:
  enum class Mode {
    kAppend,    // created when missing; every write goes to the end
    kTruncate,  // created when missing, emptied when there
  };
  struct Options {
    Mode mode = Mode::kTruncate;
    // The permission bits of a file this makes (less the umask on Linux; Windows gives it the
    // access of its folder).
    uint32_t perm = 0644;
    // A symbolic link at the path is refused ("too many levels of symbolic links").
    bool no_follow = false;
  };
  // Errors read "open PATH: ...".
  static Result<OutputFile> Open(const std::string& path, Options options);

  OutputFile(OutputFile&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      (void)Close();
      path_ = std::move(other.path_);
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { (void)Close(); }

  // All of `data`, or "write PATH: ..." with what went before written.
  Status Write(std::string_view data);
  // What the open file is. Errors read "stat PATH: ...".
  Result<FileStat> Stat() const;
  // Errors read "close PATH: ..."; closing a closed file does nothing.
  Status Close();

 private:
  OutputFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  intptr_t handle_ = -1;  // the descriptor on Linux, the HANDLE on Windows; -1 when none
};

}  // namespace pelmor::base
