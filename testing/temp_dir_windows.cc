/*
 * Tries random names under the system's temporary folder until one can be created.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/win32.h"
#include "testing/temp_dir.h"

namespace pelmor::testing::internal {

std::string MakeTempFolder() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // Zero means failure, and a larger value that the path did not fit.
  if (n == 0 || n > MAX_PATH) {
    ADD_FAILURE() << "GetTempPath: " << base::win32::LastError("GetTempPath").message();
    return "";
  }
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // GetTempPathW ends the path with a backslash, so the name is appended directly.
    std::wstring folder =
        std::wstring(base) + L"pelmor-test-" + std::to_wstring(random() % 1000000000);
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return base::win32::Utf8(folder);
    // Only a taken name is worth another try; an existing folder is never reused.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      ADD_FAILURE() << base::win32::LastError("mkdir", base::win32::Utf8(folder)).message();
      return "";
    }
  }
  ADD_FAILURE() << "no free temporary folder name";
  return "";
}

}  // namespace pelmor::testing::internal
