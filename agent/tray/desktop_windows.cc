#include <string>

#include "agent/tray/desktop.h"
#include "agent/tray/windows_shell.h"
#include "base/win32.h"
#include "base/windows_command_line.h"

namespace pelmor::tray {
namespace {

// MUI_LANGUAGE_NAME: names such as "de-DE", not numbers.
constexpr DWORD kLanguageNames = 0x8;
// EXTENDED_NAME_FORMAT's NameDisplay.
constexpr int kNameDisplay = 3;

base::win32::SystemFunction<BOOL WINAPI(DWORD, PULONG, PZZWSTR, PULONG)> kPreferredUILanguages(
    L"kernel32.dll", "GetUserPreferredUILanguages");
base::win32::SystemFunction<BOOLEAN WINAPI(int, LPWSTR, PULONG)> kUserNameEx(L"secur32.dll",
                                                                             "GetUserNameExW");

}  // namespace

std::unique_ptr<TrayShell> ThisDesktop() { return NewWindowsShell(); }

std::string UserLanguage() {
  auto* ask = kPreferredUILanguages.get();
  ULONG count = 0, size = 0;
  if (ask == nullptr || !ask(kLanguageNames, &count, nullptr, &size) || size == 0) {
    return language("");
  }
  std::wstring names(size, L'\0');
  if (!ask(kLanguageNames, &count, names.data(), &size) || count == 0) return language("");
  // The list is zero-separated; the first name comes first.
  return language(base::win32::Utf8(names.c_str()));
}

std::string UserDisplayName() {
  auto* ask = kUserNameEx.get();
  if (ask == nullptr) return "";
  ULONG size = 0;
  ask(kNameDisplay, nullptr, &size);
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!ask(kNameDisplay, name.data(), &size)) return "";
  name.resize(size);
  return base::win32::Utf8(name);
}

void StartAgain(const std::string& exe) {
  // Not the process runner: the new program outlives this one, which the runner never lets a
  // child do. Its command line is the program's path alone.
  std::wstring command = base::win32::Wide(base::WindowsCommandLine({exe}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(base::win32::Wide(exe).c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                       nullptr, nullptr, &startup, &process)) {
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
}

}  // namespace pelmor::tray
