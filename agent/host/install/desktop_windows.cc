#include "agent/host/install/desktop.h"
// clang-format off
#include "base/win32.h"
#include <commctrl.h>
#include <shellapi.h>
// clang-format on

#include "base/executable.h"
#include "base/win32_elevation.h"

// windows.h names these after its A/W functions; ours are the interface's.
#undef MessageBox

namespace pelmor::host {
namespace {

// Bound on first use: a Windows without one of them fails only the step that needs it.
base::win32::SystemFunction<BOOL WINAPI(SHELLEXECUTEINFOW*)> kShellExecuteEx(L"shell32.dll",
                                                                             "ShellExecuteExW");
base::win32::SystemFunction<DWORD WINAPI(LPDWORD, DWORD)> kGetConsoleProcessList(
    L"kernel32.dll", "GetConsoleProcessList");
base::win32::SystemFunction<HWND WINAPI()> kGetConsoleWindow(L"kernel32.dll", "GetConsoleWindow");
base::win32::SystemFunction<BOOL WINAPI(HWND, int)> kShowWindow(L"user32.dll", "ShowWindow");
base::win32::SystemFunction<HRESULT WINAPI(const TASKDIALOGCONFIG*, int*, int*, BOOL*)>
    kTaskDialogIndirect(L"comctl32.dll", "TaskDialogIndirect");

constexpr wchar_t kTitle[] = L"Pelmor";
constexpr int kUninstallButton = 100;

// The exit code of a process started with the shell, waited for without limit; 1 when the wait
// or the query fails.
int waitForExit(HANDLE process) {
  if (process == nullptr) return 1;
  base::win32::UniqueHandle owned(process);
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return 1;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return 1;
  return static_cast<int>(code);
}

class windowsElevation final : public Elevation {
 public:
  bool Elevated() override { return base::win32::ProcessElevated(); }
  base::Result<std::string> OwnPath() override { return base::Executable(); }
  base::Result<int> RunElevated(const std::string& program,
                                const std::string& parameters) override {
    auto* execute = kShellExecuteEx.get();
    if (execute == nullptr) {
      return base::Fail(base::Error("shell32.dll has no ShellExecuteExW"));
    }
    const std::wstring file = base::win32::Wide(program);
    const std::wstring words = base::win32::Wide(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The process handle to wait on, and no asynchronous start that could outlive this call.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = words.c_str();
    info.nShow = SW_HIDE;
    if (!execute(&info)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_CANCELLED) return base::Fail(base::Error(kErrPromptDeclined));
      return base::Fail(base::win32::ErrorOf(code, "ShellExecuteExW", program));
    }
    return waitForExit(info.hProcess);
  }
};

class windowsConsole final : public Console {
 public:
  // Outside the services' session, and the only process on its console: Windows opened the
  // console for this command, as it does when the household starts it from Windows.
  bool Windowed() override {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session) || session == 0) return false;
    auto* list = kGetConsoleProcessList.get();
    if (list == nullptr) return false;
    DWORD ids[2];
    return list(ids, 2) == 1;
  }
  void NoQuickEdit() override {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!::GetConsoleMode(input, &mode)) return;
    ::SetConsoleMode(input,
                     (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS);
  }
  void HideConsole() override {
    auto* window = kGetConsoleWindow.get();
    auto* show = kShowWindow.get();
    if (window == nullptr || show == nullptr) return;
    if (HWND console = window(); console != nullptr) show(console, SW_HIDE);
  }
};

class windowsDialogs final : public Dialogs {
 public:
  int MessageBox(const std::string& text, uint32_t style) override {
    // A NUL would cut the text short: such a text is not shown at all.
    if (text.find('\0') != std::string::npos) return 0;
    return ::MessageBoxW(nullptr, base::win32::Wide(text).c_str(), kTitle,
                         style | MB_SETFOREGROUND);
  }

  std::optional<TaskDialogAnswer> TaskDialog(const std::string& instruction,
                                             const std::string& content, const std::string& check,
                                             bool ticked) override {
    auto* dialog = kTaskDialogIndirect.get();
    if (dialog == nullptr) return std::nullopt;
    const std::wstring main = base::win32::Wide(instruction);
    const std::wstring body = base::win32::Wide(content);
    const std::wstring box = base::win32::Wide(check);
    const TASKDIALOG_BUTTON uninstall = {kUninstallButton, L"Uninstall"};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hInstance = ::GetModuleHandleW(nullptr);
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    if (ticked) config.dwFlags |= TDF_VERIFICATION_FLAG_CHECKED;
    config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
    config.pszWindowTitle = kTitle;
    config.pszMainIcon = MAKEINTRESOURCEW(1);  // the program's own icon
    config.pszMainInstruction = main.c_str();
    config.pszContent = body.c_str();
    config.cButtons = 1;
    config.pButtons = &uninstall;
    config.nDefaultButton = kUninstallButton;
    config.pszVerificationText = box.c_str();
    int pressed = 0;
    BOOL verified = FALSE;
    if (FAILED(dialog(&config, &pressed, nullptr, &verified))) return std::nullopt;
    return TaskDialogAnswer{.confirmed = pressed == kUninstallButton, .ticked = verified != FALSE};
  }
};

}  // namespace

std::unique_ptr<Elevation> ThisMachineElevation() { return std::make_unique<windowsElevation>(); }
std::unique_ptr<Console> ThisMachineConsole() { return std::make_unique<windowsConsole>(); }
std::unique_ptr<Dialogs> ThisMachineDialogs() { return std::make_unique<windowsDialogs>(); }

}  // namespace pelmor::host
