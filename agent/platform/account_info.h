// Who runs the installer, and where that user keeps documents: the identity the install records
// (a security identifier on Windows, a user id here) and the folder of the default backup place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/registry/registry.h"

namespace pelmor::platform {

class AccountInfo {
 public:
  virtual ~AccountInfo() = default;
  // The installing user; empty when unknown or the system's own account.
  virtual std::string InstallUser() = 0;
  // That user's Documents folder.
  virtual base::Result<std::string> Documents(std::string_view user) = 0;
};

// On Linux the user who ran `sudo` (SUDO_UID), unless that is root; Documents is the user's XDG
// documents folder (XDG_DOCUMENTS_DIR in ~/.config/user-dirs.dirs), else the home folder's
// "Documents".
class LinuxAccountInfo final : public AccountInfo {
 public:
  // `sudo_uid` is the SUDO_UID the installer was started with.
  explicit LinuxAccountInfo(std::string sudo_uid) : sudo_uid_(std::move(sudo_uid)) {}
  std::string InstallUser() override;
  base::Result<std::string> Documents(std::string_view user) override;

 private:
  std::string sudo_uid_;
};

// On Windows the user whose token runs this process, by its security identifier, unless that is
// the local system account; Documents is the user's "Personal" shell folder from the registry,
// which is loaded only while the user is logged on.
class WindowsAccountInfo final : public AccountInfo {
 public:
  explicit WindowsAccountInfo(registry::Registry& reg) : reg_(reg) {}
  std::string InstallUser() override;
  base::Result<std::string> Documents(std::string_view user) override;

 private:
  registry::Registry& reg_;
};

// This machine's: LinuxAccountInfo over `install_user` (the SUDO_UID the install recorded) on
// Linux, WindowsAccountInfo over the system's registry on Windows (account_info_linux.cc,
// account_info_windows.cc).
std::unique_ptr<AccountInfo> ThisMachineAccounts(std::string install_user);

namespace internal {
// The documents folder of a user whose home folder is `home`.
std::string documentsUnder(const std::string& home);

// `raw` with its first "%USERPROFILE%" (in any letter case) replaced by `profile`.
std::string expandUserProfile(std::string_view raw, std::string_view profile);

// The Documents folder of the user `sid` from the registry: the user's "Personal" shell folder as
// stored, its %USERPROFILE% the profile folder of the machine's profile list, and the remaining
// environment references expanded by `expand` (the process's own environment).
base::Result<std::string> userDocuments(
    registry::Registry& reg, const std::string& sid,
    const std::function<std::string(const std::string&)>& expand);
}  // namespace internal

}  // namespace pelmor::platform
