/*
 * Makes and grows zero-filled disk files through the diskFile leaves. A new disk is written under
 * PATH.partial, flushed and closed, then given its final name as a second name; after that the
 * temporary name is removed and the folder synced, so whoever opens the final name does not meet a
 * half-made disk. Growth works on the file in place and cuts it back to its old length when the
 * writing fails.
 */
#include "agent/platform/thick_disk.h"

#include <cerrno>
#include <filesystem>

#include "base/input_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::platform {

namespace {

// A bare name such as "disk.raw" has an empty parent path; it means the current folder, so it
// becomes ".".
std::string folderOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

base::Status AllocateThick(const std::string& path, int64_t size) {
  using internal::diskFile;
  std::string partial = path + ".partial";
  base::Result<base::FileStat> st = base::Lstat(path);
  if (st) {
    (void)internal::removeFile(partial);
    return {};
  }
  if (!st.error().IsNotExist()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("platform: {}: {} -- refusing to touch it; move it aside if this node really "
                    "is new",
                    path, st.error().message()),
        {st.error()}));
  }
  // An allocation that was interrupted (a stop, a kill, the start's time limit) goes on from what
  // it had written, so a disk too large to make in one start is made over several.
  int64_t from = 0;
  // When there is something to resume, `from` becomes the block-aligned length to keep, for
  // example 2097152; otherwise it stays 0 and the whole file is written.
  std::optional<diskFile> resumed = diskFile::resume(partial, size, from);
  auto fresh = [&]() -> base::Result<diskFile> {
    // create() is exclusive, so a leftover file has to go first; finding none is fine.
    if (base::Status removed = internal::removeFile(partial);
        !removed && !removed.error().IsNotExist()) {
      return base::Fail(base::Wrapf(removed.error(),
                                    "platform: discarding the interrupted allocation {}", partial));
    }
    base::Result<diskFile> made = diskFile::create(partial);
    if (!made) return base::Fail(base::Wrapf(made.error(), "platform: creating {}", partial));
    return made;
  };
  base::Result<diskFile> file = resumed ? base::Result<diskFile>(std::move(*resumed)) : fresh();
  if (!file) return base::Fail(file.error());
  base::Status written = file->allocate(from, size);
  // A close error is taken up only when the writing succeeded, so the first failure is the one
  // reported.
  if (base::Status closed = file->close(); !closed && written) written = closed;
  if (!written) {
    (void)internal::removeFile(partial);
    return base::Fail(
        base::Error::Wrapping(fmt::format("platform: allocating {} bytes at {}: {} (out of disk?)",
                                          size, partial, written.error().message()),
                              {written.error()}));
  }
  // Linking fails with EEXIST where a rename would replace the target, so a disk that appeared in
  // the meantime is kept and the call still succeeds.
  if (base::Status linked = internal::linkFile(partial, path);
      !linked && linked.error().Errno() != EEXIST) {
    (void)internal::removeFile(partial);
    return base::Fail(base::Wrapf(linked.error(), "platform: publishing {}", path));
  }
  // The disk is already reachable by its final name here, so a failure leaves it in place, and a
  // later call tries the removal again.
  if (base::Status removed = internal::removeFile(partial); !removed) {
    return base::Fail(base::Wrapf(
        removed.error(), "platform: {} is made, but its allocation name {} stays", path, partial));
  }
  return atomicfile::SyncDir(folderOf(path));
}

base::Status ExtendThick(const std::string& path, int64_t size) {
  base::Result<internal::diskFile> file = internal::diskFile::open(path);
  if (!file) return base::Fail(base::Wrapf(file.error(), "platform: opening {} to grow it", path));
  base::Result<int64_t> old_size = file->size();
  if (!old_size) return base::Fail(base::Wrapf(old_size.error(), "platform: {}", path));
  if (*old_size >= size) return {};
  if (base::Status written = file->allocate(*old_size, size); !written) {
    file->truncate(*old_size);
    return base::Fail(base::Error::Wrapping(
        fmt::format("platform: growing {} from {} to {} bytes: {} (out of disk?)", path, *old_size,
                    size, written.error().message()),
        {written.error()}));
  }
  return {};
}

}  // namespace pelmor::platform
