// Temporary folders for tests.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object goes.
// A failure to create, write or read reports a test failure rather than throwing.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path.
  const std::string& path() const { return path_; }
  // `relative` joined under the folder.
  std::string Path(std::string_view relative) const;
  // Writes `data` to the file at `relative`, creating the folders on the way.
  void WriteFile(std::string_view relative, std::string_view data) const;
  // The whole content of the file at `relative`, or "" (and a test failure) when unreadable.
  std::string ReadFile(std::string_view relative) const;

 private:
  std::string path_;
};

// Makes `folder` the working folder for the object's lifetime, then goes back.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& folder);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string previous_;
};

namespace internal {
// A new folder of this test's own under the system's temporary folder; "" and a test failure
// when none could be made.
std::string MakeTempFolder();
}  // namespace internal

}  // namespace pelmor::testing
