// The smoke test's scratch files on Windows.
#include <cerrno>
#include <random>

#include "agent/platform/smoke.h"
#include "base/win32.h"

namespace pelmor::platform::internal {

base::Result<std::string> makeScratchFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // On success n is the length without the terminator; a buffer too small gives the size needed
  // instead, which is above MAX_PATH.
  if (n == 0 || n > MAX_PATH) return base::Fail(base::win32::LastError("mkdirtemp"));
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::wstring folder;
  // CreateDirectoryW refuses a name that exists, so a folder made here is this test's alone.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The temporary path ends in a backslash, so the name is appended directly.
    folder = std::wstring(temp) + L"pelmor-qemu-smoke-" + std::to_wstring(random() % 1000000000);
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return base::win32::Utf8(folder);
    // Only a taken name is worth another try, up to 100 times in all.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return base::Fail(base::win32::LastError("mkdirtemp", base::win32::Utf8(folder)));
}

base::Status makeScratchDisk(const std::string& path, int64_t size) {
  // The conversion to a C string would end the path at an embedded NUL and open a different,
  // shorter name.
  if (path.find('\0') != std::string::npos) {
    return base::Fail(base::Error::FromErrno(EINVAL, "open", path));
  }
  base::win32::UniqueHandle file(
      ::CreateFileW(base::win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::Fail(base::win32::LastError("open", path));
  FILE_END_OF_FILE_INFO end{};
  // Moves the end of the file to size bytes without writing any data.
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) {
    return base::Fail(base::win32::LastError("truncate", path));
  }
  return {};
}

}  // namespace pelmor::platform::internal
