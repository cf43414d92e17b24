// The backup store's work on a repository folder: streamed saves that never leave a torn or
// stray object, the layout's directories, and the listings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/body.h"

namespace pelmor::host {

class BackupStoreFiles {
 public:
  using Own = std::function<base::Status(const std::string& folder, const std::string& path)>;
  explicit BackupStoreFiles(Own own) : own_(std::move(own)) {}

  // Streams `body` into a new ".tmp-" file beside `target` (0600, made exclusively), flushes it,
  // hands it to the ownership hook and renames it over `target`, then flushes the directory,
  // whose error is the result although the object is in place. `target`'s parent is made by
  // Mkdir first. A failure before the rename removes the temporary file.
  base::Status Save(const std::string& folder, const std::string& target,
                    const http::BodySource& body) const;
  // Makes `dir` (0700) and hands it to the ownership hook; one that exists is left alone.
  base::Status Mkdir(const std::string& folder, const std::string& dir) const;

 private:
  Own own_;
};

struct BackupStoreEntry {
  std::string name;
  int64_t size = 0;
};

// The objects of one type: for "data" every subfolder of data, each in name order; for the
// others the type's folder. Only names of 64 lower-case hexadecimal digits are listed.
base::Result<std::vector<BackupStoreEntry>> ListObjects(const std::string& dir,
                                                        std::string_view type);
// A listing's body: v2 objects of name and size, v1 names alone; "[]" when empty; a line feed
// after.
std::string ListingJSON(const std::vector<BackupStoreEntry>& entries, bool v2);

// Whether `dir` lacks its config while snapshots, index or data hold an object: what a folder
// that lost only its config looks like. Keys alone (an interrupted init) do not count.
base::Result<bool> HoldsObjectsWithoutConfig(const std::string& dir);

}  // namespace pelmor::host
