/*
 * Finds the time zone data for a name, a file or the host itself on Windows. For the host,
 * localZone takes the registry's Windows zone name through hostZoneName, has ICU map it to an IANA
 * name in ianaZone, and looks that up among the embedded zones in systemZone. The first two steps
 * report failure as an empty string, which localZone turns into UTC.
 */
#include <cerrno>
#include <cstdint>

#include "base/registry/registry.h"
#include "base/tz/embedded_zones.h"
#include "base/tz/location.h"
#include "base/tz/windows_zone.h"
#include "base/win32.h"

namespace pelmor::tz::internal {
namespace {

// ICU's C signature: UChar is a UTF-16 unit, UErrorCode an int whose positive values are errors.
using IcuWindowsIdFunction = int32_t(const char16_t* windows_id, int32_t length, const char* region,
                                     char16_t* result, int32_t capacity, int* status);

constexpr int32_t kResultUnits = 64;

}  // namespace

std::string ianaZone(std::string_view windows_name) {
  static base::win32::SystemFunction<IcuWindowsIdFunction> icu(L"icu.dll",
                                                               "ucal_getTimeZoneIDForWindowsID");
  IcuWindowsIdFunction* function = icu.get();
  if (windows_name.empty() || function == nullptr) return "";
  std::wstring wide = base::win32::Wide(windows_name);
  char16_t result[kResultUnits];
  int status = 0;
  // The casts hold because wchar_t is a 16-bit UTF-16 unit on Windows.
  int32_t length =
      function(reinterpret_cast<const char16_t*>(wide.c_str()), static_cast<int32_t>(wide.size()),
               nullptr, result, kResultUnits, &status);
  // An unknown name gives length 0 without an error. Negative statuses are warnings: a result of
  // exactly 64 units lacks its terminator but still passes, since the length bounds the view
  // below.
  if (status > 0 || length < 1 || length > kResultUnits) return "";
  return base::win32::Utf8(
      std::wstring_view(reinterpret_cast<const wchar_t*>(result), static_cast<size_t>(length)));
}

std::string hostZoneName(registry::Registry& reader) {
  base::Result<registry::RegistryValue> name =
      reader.Read(registry::RegistryRoot::kLocalMachine,
                  "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "TimeZoneKeyName");
  if (!name || name->kind != registry::RegistryValue::Kind::kString) return "";
  return ianaZone(name->text);
}

base::Result<std::string> systemZone(std::string_view name) {
  if (std::optional<std::string_view> tzif = embeddedZone(name)) return std::string(*tzif);
  return base::Fail(base::Error::FromErrno(ENOENT, "open", std::string(name)));
}

base::Result<std::string> localZone(std::string_view path) {
  // Only this exact path stands for the host's zone.
  if (path != kLocalZoneFile) return readZoneFile(std::string(path));
  std::string name = hostZoneName(registry::SystemRegistry());
  return systemZone(name.empty() ? "UTC" : name);
}

}  // namespace pelmor::tz::internal
