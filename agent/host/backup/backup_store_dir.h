// The repository folder as the backup store reaches it. The store runs as root over a folder a
// person owns, so everything beneath the folder is opened from one descriptor of it, one name at
// a time, without following a link: nothing planted there takes a read, a write or a removal
// outside it. Only regular files and folders are ever read, made, listed or removed.
//
// Paths given to it are relative to the folder ("config", "data/ab/<name>"); the platform's half
// lives in backup_store_dir_<system>.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/content.h"
#include "base/unique_fd.h"

namespace pelmor::host {

// A link, device, pipe or socket met where the store expects a regular file or a folder.
inline constexpr base::Sentinel kErrNotPlainFile{"not a regular file or folder"};

enum class RepositoryEntryKind { kMissing, kFile, kFolder };

struct RepositoryEntry {
  std::string name;
  RepositoryEntryKind kind = RepositoryEntryKind::kMissing;
  int64_t size = 0;
};

class RepositoryDir {
 public:
  // Whether `folder` is there at all, with the system's reason when not ("stat <folder>: ...").
  static base::Status Examine(const std::string& folder);
  // Opens `folder` itself; the links on its own path are the household's choice of place.
  static base::Result<RepositoryDir> Open(const std::string& folder);

  const std::string& Folder() const { return folder_; }
  // The full path of `rel`, for messages and the ownership hook.
  std::string PathOf(std::string_view rel) const;

  // What `rel` is; kMissing when it, or a folder on the way to it, is not there. Anything else
  // than a regular file or a folder is kErrNotPlainFile.
  base::Result<RepositoryEntryKind> Kind(std::string_view rel) const;
  // The regular file `rel`, open for reading.
  base::Result<http::FileContent> Read(std::string_view rel) const;
  // Makes the folder `rel` with mode 0700 exactly and returns it open; an invalid descriptor
  // when a folder was there already.
  base::Result<base::UniqueFd> Mkdir(std::string_view rel) const;
  // The new file `rel`, made exclusively (EEXIST when something is there) with mode 0600 and
  // open for writing; `name` is `rel`.
  struct NewFile {
    base::UniqueFd fd;
    std::string name;
  };
  base::Result<NewFile> Create(std::string_view rel) const;
  // Writes all of `bytes` to the new file.
  base::Status Write(const NewFile& file, std::string_view bytes) const;
  // Flushes the new file to the disk and closes it.
  base::Status Finish(NewFile& file) const;
  // Renames `from` to `to` inside one folder; never replaces an entry (EEXIST).
  base::Status Rename(std::string_view from, std::string_view to) const;
  // Removes the regular file `rel`.
  base::Status Remove(std::string_view rel) const;
  // The regular files and folders in the folder `rel`, in name order; other entries are left
  // out.
  base::Result<std::vector<RepositoryEntry>> List(std::string_view rel) const;
  // Flushes the folder `rel`'s entries to the disk.
  base::Status SyncDir(std::string_view rel) const;
  // Gives `fd` (an entry made beneath, at `path`) the folder's owner and group.
  base::Status OwnLikeFolder(int fd, const std::string& path) const;

 private:
  RepositoryDir(base::UniqueFd fd, std::string folder)
      : fd_(std::move(fd)), folder_(std::move(folder)) {}

  base::UniqueFd fd_;
  std::string folder_;
};

namespace internal {

// Opens `rel` beneath `dir` with `flags` (and `mode` when creating), following no link and never
// leaving `dir`: openat2 where the kernel has it, else one name at a time with O_NOFOLLOW.
// Exposed so the tests run the second way on a kernel that has the first.
int openBeneath(int dir, std::string_view rel, int flags, unsigned mode);
int openBeneathByName(int dir, std::string_view rel, int flags, unsigned mode);

}  // namespace internal

}  // namespace pelmor::host
