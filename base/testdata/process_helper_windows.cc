// A child for the process runner's tests on Windows, where no POSIX shell stands in:
//   echo ARGS...   each argument as CommandLineToArgvW reads it back, one a line
//   exit N         exits with N
//   stderr TEXT    TEXT on standard error
//   cat            standard input to standard output
//   sleep MS       sleeps
//   env NAME       the variable's value
//   spawn MS       starts `sleep MS` of its own (which inherits its output) and exits
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* wide) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void Write(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 100;
  std::wstring mode = argv[1];
  if (mode == L"echo") {
    for (int i = 2; i < argc; ++i) Write(STD_OUTPUT_HANDLE, Utf8(argv[i]) + "\n");
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"stderr" && argc > 2) {
    Write(STD_ERROR_HANDLE, Utf8(argv[2]));
    return 0;
  }
  if (mode == L"cat") {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
      Write(STD_OUTPUT_HANDLE, std::string(buffer, n));
    }
    return 0;
  }
  if (mode == L"sleep" && argc > 2) {
    ::Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    wchar_t value[32768];
    DWORD n = ::GetEnvironmentVariableW(argv[2], value, 32768);
    if (n == 0) return 1;
    Write(STD_OUTPUT_HANDLE, Utf8(value));
    return 0;
  }
  if (mode == L"spawn" && argc > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
      return 101;
    }
    Write(STD_OUTPUT_HANDLE, "started\n");
    return 0;
  }
  return 100;
}
