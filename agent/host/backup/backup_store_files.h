// The backup store's work on a repository folder: streamed saves that never leave a torn, stray
// or damaged object, the layout's folders, and the listings. Every path is relative to the
// repository folder and reached through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/backup/backup_store_dir.h"
#include "base/error.h"
#include "base/http/body.h"

namespace pelmor::host {

// An upload whose content's SHA-256 is not its name.
inline constexpr base::Sentinel kErrObjectMismatch{"the content does not match its name"};

// Run on every folder the store makes and every new file before it is put in place, with the
// repository folder, the entry open and its full path.
using BackupStoreOwn =
    std::function<base::Status(const RepositoryDir& dir, int fd, const std::string& path)>;

class BackupStoreFiles {
 public:
  BackupStoreFiles(const RepositoryDir& dir, BackupStoreOwn own)
      : dir_(dir), own_(std::move(own)) {}

  // Streams `body` into a new ".tmp-" file beside `target` (0600, made exclusively), flushes it,
  // hands it to the ownership hook and renames it to `target`, which it never replaces (EEXIST),
  // then flushes the folder, whose error is the result although the object is in place.
  // `target`'s folder is made by Mkdir first. With a `digest` (lower-case hexadecimal), the
  // content's SHA-256 must be it, else kErrObjectMismatch. A failure before the rename removes
  // the temporary file.
  base::Status Save(std::string_view target, const http::BodySource& body,
                    std::string_view digest = {}) const;
  // Makes the folder `rel` (0700) and hands it to the ownership hook; one that exists is left
  // alone.
  base::Status Mkdir(std::string_view rel) const;

 private:
  const RepositoryDir& dir_;
  BackupStoreOwn own_;
};

struct BackupStoreEntry {
  std::string name;
  int64_t size = 0;
};

// The objects of one type: for "data" every subfolder of data, each in name order; for the
// others the type's folder. Only regular files of 64 lower-case hexadecimal digits are listed.
base::Result<std::vector<BackupStoreEntry>> ListObjects(const RepositoryDir& dir,
                                                        std::string_view type);
// A listing's body: v2 objects of name and size, v1 names alone; "[]" when empty; a line feed
// after.
std::string ListingJSON(const std::vector<BackupStoreEntry>& entries, bool v2);

// Whether the folder lacks its config while snapshots, index or data hold an object: what a
// folder that lost only its config looks like. Keys alone (an interrupted init) do not count.
base::Result<bool> HoldsObjectsWithoutConfig(const RepositoryDir& dir);

}  // namespace pelmor::host
