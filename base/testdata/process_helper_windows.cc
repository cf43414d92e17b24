// A child for the process runner's tests on Windows, where no POSIX shell stands in:
//   echo ARGS...   each argument as CommandLineToArgvW reads it back, one a line
//   exit N         exits with N
//   stderr TEXT    TEXT on standard error
//   cat            standard input to standard output
//   sleep MS       sleeps
//   env NAME       the variable's value
//   spawn MS       starts `sleep MS` of its own (which inherits its output) and exits
// Its arguments come through base::ProgramArguments, as every program's do.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/program_args.h"

namespace {

void Write(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = pelmor::base::ProgramArguments(argc, argv);
  if (args.size() < 2) return 100;
  const std::string& mode = args[1];
  if (mode == "echo") {
    for (size_t i = 2; i < args.size(); ++i) Write(STD_OUTPUT_HANDLE, args[i] + "\n");
    return 0;
  }
  if (mode == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
  if (mode == "stderr" && args.size() > 2) {
    Write(STD_ERROR_HANDLE, args[2]);
    return 0;
  }
  if (mode == "cat") {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
      Write(STD_OUTPUT_HANDLE, std::string(buffer, n));
    }
    return 0;
  }
  if (mode == "sleep" && args.size() > 2) {
    ::Sleep(static_cast<DWORD>(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "env" && args.size() > 2) {
    char value[32768];
    DWORD n = ::GetEnvironmentVariableA(args[2].c_str(), value, sizeof value);
    if (n == 0) return 1;
    Write(STD_OUTPUT_HANDLE, std::string(value, n));
    return 0;
  }
  if (mode == "spawn" && args.size() > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line =
        L"\"" + std::wstring(self) + L"\" sleep " + std::wstring(args[2].begin(), args[2].end());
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
