#include "agent/tray/file_identity.h"
#include "base/win32.h"

namespace pelmor::tray {

std::optional<FileIdentity> identityOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // No access asked and every sharing mode given: a running program's file opens so as well.
  base::win32::UniqueHandle file(::CreateFileW(
      base::win32::Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool present(const std::string& path) {
  // The attributes of a link are its own: it is not followed.
  return !path.empty() &&
         ::GetFileAttributesW(base::win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace pelmor::tray
