/*
 * Finds the installing user and their documents folder on Linux. The user id comes as text from
 * sudo, the password database turns it into a home folder, and the XDG settings file in that home
 * may name another place for documents.
 */
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "agent/platform/account_info.h"
#include "base/parse_int.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::platform {
namespace internal {

// XDG_DOCUMENTS_DIR of the user's user-dirs.dirs ("$HOME/..." or an absolute path, in double
// quotes), or "" when the file or the line is missing or unusable.
std::string xdgDocuments(const std::string& home) {
  base::Result<std::string> text = base::ReadFile(home + "/.config/user-dirs.dirs");
  if (!text) return {};
  std::string found;
  // There is no early exit, so the last usable line wins, as it would in a shell reading the file.
  for (std::string_view line : base::Split(*text, "\n")) {
    line = base::TrimSpace(line);
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // The size check keeps a lone quote, which is both first and last character, from passing as a
    // quoted value.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/")) {
      // Dropping the five characters of "$HOME" keeps the slash: "$HOME/Dokumente" adds
      // "/Dokumente" to the home folder.
      found = home + std::string(value.substr(5));
    } else if (value.starts_with('/')) {
      found = std::string(value);
    }
  }
  // "$HOME/" alone means the home folder itself, which is no documents folder of its own.
  return found == home + "/" ? std::string() : found;
}

std::string documentsUnder(const std::string& home) {
  std::string xdg = xdgDocuments(home);
  return xdg.empty() ? home + "/Documents" : xdg;
}

}  // namespace internal

std::string LinuxAccountInfo::InstallUser() {
  std::optional<uint64_t> uid = base::ParseUint64(sudo_uid_);
  // Root counts as no user, and a number beyond 32 bits would be cut to some other user's id by
  // the later cast.
  if (!uid || *uid == 0 || *uid > UINT32_MAX) return "";
  return sudo_uid_;
}

base::Result<std::string> LinuxAccountInfo::Documents(std::string_view user) {
  std::optional<uint64_t> uid = base::ParseUint64(user);
  if (!uid || *uid > UINT32_MAX) return base::Fail(base::Errorf("user {}: not a user id", user));
  passwd pw{};
  passwd* found = nullptr;
  // Holds the strings that `pw` points into, so it must live until pw_dir has been used.
  std::vector<char> buffer(16384);
  int err = ::getpwuid_r(static_cast<uid_t>(*uid), &pw, buffer.data(), buffer.size(), &found);
  if (err != 0) return base::Fail(base::Error::FromErrno(err, "getpwuid", user));
  // An unknown user is no error to getpwuid_r: it returns 0 and leaves `found` null.
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return base::Fail(base::Errorf("user {}: no home folder", user));
  }
  return internal::documentsUnder(pw.pw_dir);
}

std::unique_ptr<AccountInfo> ThisMachineAccounts(std::string install_user) {
  return std::make_unique<LinuxAccountInfo>(std::move(install_user));
}

}  // namespace pelmor::platform
