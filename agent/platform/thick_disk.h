// Fully allocated ("thick") disk files for the guest's raw disks: made whole under a temporary
// allocation name, published under their final name only when complete, and grown in place.
#pragma once

#include <cstdint>
#include <string>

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
// Writes zeros from `from` up to `size` and flushes the file to the disk.
base::Status allocate(int fd, int64_t from, int64_t size);
// Opens an interrupted allocation of at most `size` bytes for writing and sets `from` to the
// block-aligned length it has allocated from its start; -1 when there is none to take up.
int resumable(const std::string& partial, int64_t size, int64_t& from);
}  // namespace internal

}  // namespace pelmor::platform
