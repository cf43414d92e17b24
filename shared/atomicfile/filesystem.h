// The file operations the atomic writer stands on, one implementation per platform. Only the
// openers differ in substance between platforms (a folder needs a write handle with backup
// semantics on Windows before it can be flushed); tests put their own in to inject failures.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Removes a file, a symbolic link or an empty folder.
  virtual base::Status remove(const std::string& path) = 0;

  // Links and listings, for the layouts built of renames and directory links.
  // A symbolic link at `path` whose content is `target`, which is not resolved here.
  virtual base::Status symlink(const std::string& target, const std::string& path) = 0;
  virtual base::Result<std::string> readlink(const std::string& path) = 0;
  enum class Kind { kMissing, kFile, kDir, kLink, kOther };
  struct Entry {
    std::string name;
    Kind kind = Kind::kOther;  // of the name itself, not following a link
    friend bool operator<(const Entry& a, const Entry& b) { return a.name < b.name; }
  };
  // The entries of `folder`, in byte order of their names.
  virtual base::Result<std::vector<Entry>> list(const std::string& folder) = 0;
  // What is at `path`: the name itself, or with `follow` what a link leads to. A missing path is
  // kMissing, not an error.
  virtual base::Result<Kind> kindOf(const std::string& path, bool follow) = 0;
  // Removes `path` with everything under it; a missing path is fine.
  virtual base::Status removeAll(const std::string& path) = 0;
};

// Every operation passed on to another implementation; tests override the ones they watch or fail.
class ForwardingFilesystem : public Filesystem {
 public:
  explicit ForwardingFilesystem(Filesystem& next) : next_(next) {}
  base::Result<std::unique_ptr<Handle>> openDir(const std::string& path) override {
    return next_.openDir(path);
  }
  base::Result<std::unique_ptr<Handle>> openFile(const std::string& path) override {
    return next_.openFile(path);
  }
  base::Result<std::unique_ptr<Handle>> createExclusive(const std::string& path,
                                                        mode_t mode) override {
    return next_.createExclusive(path, mode);
  }
  base::Status mkdirAll(const std::string& path, mode_t mode) override {
    return next_.mkdirAll(path, mode);
  }
  base::Status rename(const std::string& from, const std::string& to) override {
    return next_.rename(from, to);
  }
  base::Status remove(const std::string& path) override { return next_.remove(path); }
  base::Status symlink(const std::string& target, const std::string& path) override {
    return next_.symlink(target, path);
  }
  base::Result<std::string> readlink(const std::string& path) override {
    return next_.readlink(path);
  }
  base::Result<std::vector<Entry>> list(const std::string& folder) override {
    return next_.list(folder);
  }
  base::Result<Kind> kindOf(const std::string& path, bool follow) override {
    return next_.kindOf(path, follow);
  }
  base::Status removeAll(const std::string& path) override { return next_.removeAll(path); }

 private:
  Filesystem& next_;
};

// Hands the content to the file piece by piece; an error stops the write.
using Sink = std::function<base::Status(std::string_view)>;
using Fill = std::function<base::Status(const Sink&)>;

// This platform's implementation.
Filesystem& systemFilesystem();

// Write, SyncDir and SyncTree over the given operations.
base::Status write(Filesystem& fs, const std::string& path, std::string_view data, mode_t file_mode,
                   mode_t folder_mode);
// As write, with the content streamed by `fill`.
base::Status writeFrom(Filesystem& fs, const std::string& path, const Fill& fill, mode_t file_mode,
                       mode_t folder_mode);
base::Status syncDir(Filesystem& fs, const std::string& folder);
base::Status syncTree(Filesystem& fs, const std::string& root);

}  // namespace pelmor::atomicfile::internal
