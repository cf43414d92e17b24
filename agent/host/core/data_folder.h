// Where the host agent keeps its files and how paths join there: the one place where the
// Windows and the Linux layouts differ.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pelmor::host {

class DataFolder {
 public:
  // C:\ProgramData\pelmor with backslashes.
  static DataFolder Windows();
  // `data_dir` with slashes, or /var/lib/pelmor-host when it is empty (not /var/lib/pelmor,
  // which is the guest's data volume).
  static DataFolder Linux(std::string_view data_dir);
  // The layout of the machine this runs on; on Linux PELMOR_DATA_DIR names the folder.
  static DataFolder ThisMachine();

  const std::string& root() const { return root_; }
  char separator() const { return separator_; }
  // The Windows layout: the machine's own defaults follow it (its hypervisor among them).
  bool windows() const { return separator_ == '\\'; }

  // `parts` under the data folder.
  std::string Under(std::initializer_list<std::string_view> parts) const;
  // `parts` joined with the separator, as Go's filepath.Join for a clean input.
  std::string Join(std::initializer_list<std::string_view> parts) const;
  // Whether `path` is absolute here: from "/" on Linux, from a drive's root ("C:\\" or "C:/") on
  // Windows.
  bool Absolute(std::string_view path) const;
  // The folder of `path`, as Go's filepath.Dir: "." when it has none.
  std::string Dir(std::string_view path) const;

 private:
  DataFolder(std::string root, char separator) : root_(std::move(root)), separator_(separator) {}
  bool IsSeparator(char c) const { return c == separator_ || (separator_ == '\\' && c == '/'); }

  std::string root_;
  char separator_;
};

}  // namespace pelmor::host
