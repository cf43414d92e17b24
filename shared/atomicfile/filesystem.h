// The file operations the atomic writer stands on, one implementation per platform. Only the
// openers differ in substance between platforms (a folder needs a write handle with backup
// semantics on Windows before it can be flushed); tests put their own in to inject failures.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::atomicfile::internal {

// An open file or folder.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual base::Status Write(std::string_view data) = 0;
  // Flushes the contents to the disk.
  virtual base::Status Sync() = 0;
  // Called at most once; the destructor closes a handle that was not closed.
  virtual base::Status Close() = 0;
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;
  // A folder opened so that it can be flushed.
  virtual base::Result<std::unique_ptr<Handle>> openDir(const std::string& path) = 0;
  // An existing file opened so that it can be flushed.
  virtual base::Result<std::unique_ptr<Handle>> openFile(const std::string& path) = 0;
  // A new file opened for writing, with exactly `mode`; fails with EEXIST when anything, a
  // symbolic link included, is at `path` (which is never followed).
  virtual base::Result<std::unique_ptr<Handle>> createExclusive(const std::string& path,
                                                                mode_t mode) = 0;
  // Creates `path` and its missing parents; the folders made get exactly `mode`.
  virtual base::Status mkdirAll(const std::string& path, mode_t mode) = 0;
  // Renames `from` over `to`, replacing it.
  virtual base::Status rename(const std::string& from, const std::string& to) = 0;
  virtual base::Status remove(const std::string& path) = 0;
};

// This platform's implementation.
Filesystem& systemFilesystem();

// Write, SyncDir and SyncTree over the given operations.
base::Status write(Filesystem& fs, const std::string& path, std::string_view data, mode_t file_mode,
                   mode_t folder_mode);
base::Status syncDir(Filesystem& fs, const std::string& folder);
base::Status syncTree(Filesystem& fs, const std::string& root);

}  // namespace pelmor::atomicfile::internal
