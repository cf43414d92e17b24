// Fully allocated ("thick") disk files for the guest's raw disks: made whole under a temporary
// allocation name, published under their final name only when complete, and grown in place.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pelmor::platform {

// Makes a file of `size` zero bytes at `path` unless something already exists there.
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
}  // namespace internal

}  // namespace pelmor::platform
