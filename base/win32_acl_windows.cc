// clang-format off
#include "base/win32.h"
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cerrno>

#include "base/quote.h"
#include "base/win32_acl.h"

namespace pelmor::base::win32 {
namespace {

// Memory the security calls hand out, released with LocalFree.
template <typename T>
struct localMemory {
  // The security calls write their result here through &value; it stays null when nothing was
  // handed out, and then the destructor frees nothing.
  T value = nullptr;
  localMemory() = default;
  localMemory(const localMemory&) = delete;
  localMemory& operator=(const localMemory&) = delete;
  ~localMemory() {
    if (value != nullptr) ::LocalFree(value);
  }
};

Result<std::wstring> wideText(std::string_view text) {
  // The Win32 calls read the text up to its first NUL, so "dir\0x" would silently act on "dir";
  // such a text fails with EINVAL instead.
  if (text.find('\0') != std::string_view::npos) return Fail(Error::FromErrno(EINVAL));
  return Wide(text);
}

// The file or folder itself, not what a link or reparse point (an AF_UNIX socket is one)
// points to, opened only to read and write its access list.
Result<UniqueHandle> openForAcl(const std::string& path, DWORD access) {
  Result<std::wstring> wide = wideText(path);
  if (!wide) return Fail(wide.error());
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and
  // FILE_FLAG_OPEN_REPARSE_POINT stops it from following a link. Sharing read, write and delete
  // lets the open succeed beside handles that already hold such access.
  UniqueHandle file(::CreateFileW(
      wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Fail(LastError("open", path));
  return file;
}

// The descriptor's access list as SDDL.
Result<std::string> daclText(PSECURITY_DESCRIPTOR sd) {
  localMemory<LPWSTR> text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text.value, nullptr)) {
    return Fail(LastError("write the access list as text"));
  }
  return Utf8(text.value);
}

Result<std::string> aclOf(HANDLE file, const std::string& path) {
  localMemory<PSECURITY_DESCRIPTOR> sd;
  // GetSecurityInfo returns its error rather than setting the last error, hence ErrorOf and not
  // LastError. The descriptor it allocates is freed on return, after daclText has made its own
  // string.
  if (DWORD code = ::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, &sd.value);
      code != ERROR_SUCCESS) {
    return Fail(ErrorOf(code, "read the access list of", path));
  }
  return daclText(sd.value);
}

}  // namespace

Result<SecurityDescriptor> SecurityDescriptor::FromSddl(std::string_view sddl) {
  Result<std::wstring> wide = wideText(sddl);
  if (!wide) return Fail(wide.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide->c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return Fail(Wrapf(LastError({}), "the access list {}", Quote(sddl)));
  }
  return SecurityDescriptor(sd);
}

// A moved-from descriptor holds null, so the block is freed once.
SecurityDescriptor::~SecurityDescriptor() {
  if (sd_ != nullptr) ::LocalFree(sd_);
}

namespace {

// Sets the list and answers what Windows writes back for it: the same calls spell the wanted and
// the found list.
Result<std::string> setAcl(const std::string& path, std::string_view sddl, UniqueHandle& file) {
  // The dacl pointer below points into this descriptor, so sd has to outlive the SetSecurityInfo
  // call.
  Result<SecurityDescriptor> sd = SecurityDescriptor::FromSddl(sddl);
  if (!sd) return Fail(sd.error());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted)) {
    return Fail(LastError({}));
  }
  // A null DACL would open the file to everyone, so a text that yields no list, such as one with
  // only an owner part, is refused before the file is touched.
  if (!present || dacl == nullptr) return Fail(ErrorOf(ERROR_OBJECT_NOT_FOUND, {}));
  Result<std::string> wanted = daclText(sd->get());
  if (!wanted) return Fail(wanted.error());
  Result<UniqueHandle> opened = openForAcl(path, READ_CONTROL | WRITE_DAC);
  if (!opened) return Fail(opened.error());
  // The caller gets the handle, so that ProtectPath reads the list back from the very object it
  // was set on, even if the path is renamed meanwhile.
  file = std::move(*opened);
  // The protected flag cuts off entries inherited from the folder above, whether or not the SDDL
  // carries a P.
  if (DWORD code =
          ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
      code != ERROR_SUCCESS) {
    return Fail(ErrorOf(code, "set the access list of", path));
  }
  return wanted;
}

}  // namespace

Status SetPathAcl(const std::string& path, std::string_view sddl) {
  UniqueHandle file;
  if (Result<std::string> set = setAcl(path, sddl, file); !set) return Fail(set.error());
  return {};
}

Status ProtectPath(const std::string& path, std::string_view sddl) {
  UniqueHandle file;
  Result<std::string> wanted = setAcl(path, sddl, file);
  if (!wanted) return Fail(wanted.error());
  Result<std::string> found = aclOf(file.get(), path);
  if (!found) return Fail(found.error());
  if (*found != *wanted) {
    return Fail(Errorf("the access list of {} reads back as {}, not {}", path, Quote(*found),
                       Quote(*wanted)));
  }
  return {};
}

Result<std::string> PathAcl(const std::string& path) {
  // READ_CONTROL is enough to read the list; asking for WRITE_DAC as well would fail for a caller
  // who may only read.
  Result<UniqueHandle> file = openForAcl(path, READ_CONTROL);
  if (!file) return Fail(file.error());
  return aclOf(file->get(), path);
}

Result<std::string> CanonicalSid(std::string_view sid) {
  Result<std::wstring> wide = wideText(sid);
  if (!wide) return Fail(wide.error());
  // Going through the binary form gives equal identifiers one spelling: the SDDL alias "BA" comes
  // back as "S-1-5-32-544".
  localMemory<PSID> parsed;
  if (!::ConvertStringSidToSidW(wide->c_str(), &parsed.value)) return Fail(LastError({}));
  localMemory<LPWSTR> text;
  if (!::ConvertSidToStringSidW(parsed.value, &text.value)) return Fail(LastError({}));
  return Utf8(text.value);
}

}  // namespace pelmor::base::win32
