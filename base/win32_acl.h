// Access lists of files and folders (Win32 leaves only). On Windows a file's mode carries no
// access rights: what Linux keeps private with 0700 and 0600, Windows keeps private with a
// protected access list, one that takes nothing from the folder above.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::base::win32 {

// A private folder's list: full access for LocalSystem and the Administrators, handed down to
// everything made in it (the form of 0700 here).
inline constexpr std::string_view kPrivateFolderAcl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// A private file's list (the form of 0600 here).
inline constexpr std::string_view kPrivateFileAcl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Sets the protected access list `sddl` (an SDDL text with a "D:" part) on the file or folder at
// `path`, the link or reparse point itself when it is one.
Status SetPathAcl(const std::string& path, std::string_view sddl);

// SetPathAcl, then the list read back: an answer other than what was set fails ("the access list
// of PATH reads back as ..., not ..."), so that a list the file system does not keep is never
// taken as set.
Status ProtectPath(const std::string& path, std::string_view sddl);

// The access list of `path` (not followed when it is a link or reparse point) as SDDL,
// "D:P(A;;FA;;;SY)...".
Result<std::string> PathAcl(const std::string& path);

// The canonical string form of a security identifier ("S-1-5-21-..."), or an error when `sid`
// is not one.
Result<std::string> CanonicalSid(std::string_view sid);

// An owned security descriptor made from SDDL, for a SECURITY_ATTRIBUTES at creation, so that a
// private file is never open to others, not even for a moment.
class SecurityDescriptor {
 public:
  static Result<SecurityDescriptor> FromSddl(std::string_view sddl);
  SecurityDescriptor(SecurityDescriptor&& other) noexcept : sd_(other.sd_) { other.sd_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor();
  // The PSECURITY_DESCRIPTOR.
  void* get() const { return sd_; }

 private:
  explicit SecurityDescriptor(void* sd) : sd_(sd) {}
  void* sd_ = nullptr;
};

}  // namespace pelmor::base::win32
