/*
 * Gives a test a folder of its own and cleans up after it. The constructor resolves the folder
 * made by the platform's MakeTempFolder, the file methods work on paths joined under it, and the
 * destructor restores access before deleting. An empty path_ means that creation failed, and the
 * destructor then removes nothing.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "base/read_file.h"

namespace pelmor::testing {

namespace fs = std::filesystem;

namespace {

// A test may leave a folder without permissions behind (to provoke errors); give the owner its
// rights back so that the removal reaches everything.
void RestoreOwnerAccess(const fs::path& root) {
  std::error_code ec;
  // The root comes first, since the iterator below has to open it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Each folder is unlocked before the increment descends into it. Links are skipped because
    // setting permissions follows them and would change a target outside the root.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = internal::MakeTempFolder();
  if (pattern.empty()) return;
  // Absolute and without symbolic links, so tests can compare paths.
  std::error_code ec;
  fs::path canonical = fs::canonical(pattern, ec);
  path_ = ec ? pattern : canonical.string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  RestoreOwnerAccess(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "remove " << path_ << ": " << ec.message();
}

std::string TempDir::Path(std::string_view relative) const {
  // An absolute `relative` replaces the folder instead of being joined to it.
  return (fs::path(path_) / relative).string();
}

void TempDir::WriteFile(std::string_view relative, std::string_view data) const {
  fs::path target = Path(relative);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    ADD_FAILURE() << "mkdir " << target.parent_path() << ": " << ec.message();
    return;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the check, so that an error in flushing the last bytes is seen too.
  out.close();
  if (!out) ADD_FAILURE() << "write " << target;
}

std::string TempDir::ReadFile(std::string_view relative) const {
  // A test reads what it wrote, however large.
  base::Result<std::string> content =
      base::ReadFile(Path(relative), std::numeric_limits<size_t>::max());
  if (!content) {
    ADD_FAILURE() << content.error().message();
    return "";
  }
  return *content;
}

ScopedWorkingDir::ScopedWorkingDir(const std::string& folder) {
  std::error_code ec;
  // On failure this is empty, which tells the destructor that there is no folder to go back to.
  previous_ = fs::current_path(ec).string();
  if (ec) ADD_FAILURE() << "getcwd: " << ec.message();
  fs::current_path(folder, ec);
  if (ec) ADD_FAILURE() << "chdir " << folder << ": " << ec.message();
}

ScopedWorkingDir::~ScopedWorkingDir() {
  if (previous_.empty()) return;
  std::error_code ec;
  fs::current_path(previous_, ec);
  if (ec) ADD_FAILURE() << "chdir " << previous_ << ": " << ec.message();
}

}  // namespace pelmor::testing
