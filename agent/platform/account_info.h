// Who runs the installer, and where that user keeps documents: the identity the install records
// (a security identifier on Windows, a user id here) and the folder of the default backup place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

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

// This machine's: LinuxAccountInfo over `install_user` (the SUDO_UID the install recorded) on
// Linux (account_info_linux.cc, account_info_windows.cc).
std::unique_ptr<AccountInfo> ThisMachineAccounts(std::string install_user);

namespace internal {
// The documents folder of a user whose home folder is `home`.
std::string documentsUnder(const std::string& home);
}  // namespace internal

}  // namespace pelmor::platform
