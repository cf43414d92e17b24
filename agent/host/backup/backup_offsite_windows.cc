/*
 * Asks Windows' Cloud Files service the two questions of the off-site probe. A folder is looked up
 * by path and yields its sync root's provider name; a file is opened and its placeholder record
 * tells whether it is in sync. Both calls are bound by name at run time and their records are laid
 * out by hand, so the sizes and offsets here have to match what the library writes. Every way to
 * fail comes back as an error, with HRESULTs turned into readable ones by hresult().
 */
#include "agent/host/backup/backup_offsite_windows.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "agent/host/backup/backup_offsite.h"
#include "base/win32.h"

namespace pelmor::host {
namespace internal {
namespace {

using base::win32::SystemFunction;
using base::win32::UniqueHandle;
using base::win32::Utf8;
using base::win32::Wide;

// The Cloud Files calls, declared here as the library exports them.
using GetSyncRootInfoByPath = HRESULT WINAPI(LPCWSTR path, int info_class, void* info, DWORD length,
                                             DWORD* returned);
using GetPlaceholderInfo = HRESULT WINAPI(HANDLE file, int info_class, void* info, DWORD length,
                                          DWORD* returned);

// get() gives null when the procedure cannot be bound, so both callers test it before the call.
SystemFunction<GetSyncRootInfoByPath> syncRootInfo(L"cldapi.dll", "CfGetSyncRootInfoByPath");
SystemFunction<GetPlaceholderInfo> placeholderInfo(L"cldapi.dll", "CfGetPlaceholderInfo");

// The provider record: its status, then the name and version, each of 256 UTF-16 units.
struct providerInfo {
  uint32_t status;
  wchar_t name[kCfMaxProviderNameLength + 1];
  wchar_t version[256];
};
// 4 bytes of status and two arrays of 256 two-byte units: 4 + 512 + 512 = 1028. A changed field
// stops the build here before it can misread the record.
static_assert(sizeof(providerInfo) == kCfSyncRootProviderInfoSize);

// The basic placeholder record's leading fields; the file identity follows.
struct placeholderBasic {
  int32_t pin_state;
  int32_t in_sync_state;
  int64_t file_id;
  int64_t sync_root_file_id;
  uint32_t file_identity_length;
};
// Two 4-byte states and two 8-byte ids come first: 4 + 4 + 8 + 8 = 24.
static_assert(offsetof(placeholderBasic, file_identity_length) == 24);

base::Error unbound(const char* function) {
  return base::Errorf("cldapi.dll: {}: the procedure could not be found", function);
}

// The system's text for a Win32 error, as Windows words it.
std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so it has to go back through LocalFree. IGNORE_INSERTS leaves placeholders such as %1
  // alone, as no arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return fmt::format("winapi error #{}", code);
  std::wstring_view view(text, n);
  // System messages end in a full stop and a line break, which would split a log line that quotes
  // them.
  while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L'.')) {
    view.remove_suffix(1);
  }
  // Converted before the free, because the view points into the system's buffer.
  std::string out = Utf8(view);
  ::LocalFree(text);
  return out;
}

}  // namespace

base::Error hresult(int32_t hr) {
  const auto value = static_cast<uint32_t>(hr);
  // The upper half 0x8007 marks a wrapped Win32 error and the lower half is its code: 0x80070005
  // gives 5, access denied. 0x80004005 has another upper half and is printed as a number.
  if ((value >> 16) == 0x8007) {
    const DWORD code = value & 0xFFFF;
    const int err = base::win32::ErrnoOf(code);
    // The system's own words where no errno names it.
    if (err == EIO && code != ERROR_IO_DEVICE) return base::Error(systemText(code));
    return base::win32::ErrorOf(code, {});
  }
  return base::Errorf("HRESULT {:#x}", value);
}

// An error here means the folder counts as being in no client's folder, whatever the cause.
base::Result<std::string> syncProvider(const std::string& folder) {
  GetSyncRootInfoByPath* call = syncRootInfo.get();
  if (call == nullptr) return base::Fail(unbound("CfGetSyncRootInfoByPath"));
  providerInfo info{};
  DWORD returned = 0;
  const HRESULT hr =
      call(Wide(folder).c_str(), kCfSyncRootInfoProvider, &info, sizeof(info), &returned);
  if (hr != S_OK) return base::Fail(hresult(hr));
  // Utf8 reads up to the terminator, so the last of the 256 units is forced to zero in case the
  // name fills the array.
  info.name[kCfMaxProviderNameLength] = L'\0';
  return Utf8(info.name);
}

base::Status inSync(const std::string& path) {
  GetPlaceholderInfo* call = placeholderInfo.get();
  if (call == nullptr) return base::Fail(unbound("CfGetPlaceholderInfo"));
  // Asks for attributes only and shares everything, so the check does not keep the sync client or
  // the backup from writing, renaming or deleting the file.
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return base::Fail(base::win32::LastError("open", path));
  // Sized for the whole record with the file identity at its end, although only the leading fields
  // are used; aligned for its 8-byte ids.
  alignas(8) std::array<unsigned char, kCfPlaceholderBasicInfoSize> buffer{};
  DWORD returned = 0;
  const HRESULT hr = call(file.get(), kCfPlaceholderInfoBasic, buffer.data(),
                          static_cast<DWORD>(buffer.size()), &returned);
  if (hr != S_OK) return base::Fail(hresult(hr));
  placeholderBasic basic{};
  std::memcpy(&basic, buffer.data(), sizeof(basic));
  // Any other state counts as not uploaded. The sentinel keeps that apart from a file that could
  // not be opened or has no placeholder.
  if (basic.in_sync_state == kCfInSyncStateInSync) return {};
  return base::Fail(base::Error(kErrNotUploaded));
}

}  // namespace internal

OffsiteProbe ThisMachineOffsiteProbe() {
  return OffsiteProbe{.provider = internal::syncProvider, .in_sync = internal::inSync};
}

}  // namespace pelmor::host
