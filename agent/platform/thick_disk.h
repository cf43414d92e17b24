// Fully allocated ("thick") disk files for the guest's raw disks: made whole under a temporary
// allocation name, published under their final name only when complete, and grown in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace pelmor::platform {

// Makes a file of `size` zero bytes at `path` unless something already exists there. An
// interrupted allocation (its ".partial" file) is taken up where it stopped.
base::Status AllocateThick(const std::string& path, int64_t size);
// Grows an existing file to at least `size` bytes by writing zeros; never shrinks it.
base::Status ExtendThick(const std::string& path, int64_t size);
// Turns copy-on-write off for files made in `dir` from now on (btrfs); nothing to do elsewhere.
base::Status SetNoCOW(const std::string& dir);
// Gives `path` the owner and group of `dir`.
base::Status ChownLike(const std::string& dir, const std::string& path);

namespace internal {

// One disk file of this system opened for writing (a descriptor, a HANDLE): the leaves under the
// allocation's steps, which thick_disk.cc takes in the same order on every system.
class diskFile {
 public:
  // An interrupted allocation at `partial` of at most `size` bytes to take up, `from` set to the
  // block-aligned length it holds from its start; none when there is none to take up.
  static std::optional<diskFile> resume(const std::string& partial, int64_t size, int64_t& from);
  // A new file made exclusively, private to this agent's user. Errors read "open PATH: ...".
  static base::Result<diskFile> create(const std::string& path);
  // An existing file. Errors read "open PATH: ...".
  static base::Result<diskFile> open(const std::string& path);

  diskFile(diskFile&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}
  diskFile& operator=(diskFile&&) = delete;
  diskFile(const diskFile&) = delete;
  ~diskFile() { (void)close(); }

  // Errors read "stat PATH: ...".
  base::Result<int64_t> size() const;
  // Writes zeros from `from` up to `size` and flushes the file to the disk.
  base::Status allocate(int64_t from, int64_t size);
  // Cuts the file back to `size`; errors ignored (a failed growth's undo).
  void truncate(int64_t size);
  // Errors read "close PATH: ..."; closing a closed file does nothing.
  base::Status close();

 private:
  diskFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_ = -1;
};

// Removes the file at `path`; errors read "remove PATH: ..." and answer IsNotExist when it was
// not there.
base::Status removeFile(const std::string& path);
// Gives the file `from` the second name `to`; errors read "link TO: ..." (EEXIST when `to` exists).
base::Status linkFile(const std::string& from, const std::string& to);

}  // namespace internal

}  // namespace pelmor::platform
