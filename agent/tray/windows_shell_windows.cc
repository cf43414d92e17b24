/*
 * Turns window messages into ShellEvents for one observer, and the program's requests into calls
 * on the taskbar, menus and icons. TakeInstance comes first: it claims the process-wide pointer
 * and makes the window that later calls rely on. MakeIcons then fills the handles AddIcon and
 * ShowIcon use, and Run pumps messages until the window is destroyed. A message goes from
 * windowProcedure through the_shell to handle, which maps it to an event and calls the observer.
 * Post sends the same messages to the window, so posted events take that path too and are handled
 * on the window's thread.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>

#include "agent/tray/windows_shell.h"
#include "base/win32.h"

namespace pelmor::tray {
namespace internal {
namespace {

using base::win32::SystemFunction;

// Bound on first use, from System32 only: a Windows edition without one of them loses only the
// step that needs it.
SystemFunction<ATOM WINAPI(const WNDCLASSEXW*)> kRegisterClassEx(L"user32.dll", "RegisterClassExW");
SystemFunction<HWND WINAPI(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                           HINSTANCE, LPVOID)>
    kCreateWindowEx(L"user32.dll", "CreateWindowExW");
SystemFunction<LRESULT WINAPI(HWND, UINT, WPARAM, LPARAM)> kDefWindowProc(L"user32.dll",
                                                                          "DefWindowProcW");
SystemFunction<BOOL WINAPI(HWND)> kDestroyWindow(L"user32.dll", "DestroyWindow");
SystemFunction<BOOL WINAPI(LPMSG, HWND, UINT, UINT)> kGetMessage(L"user32.dll", "GetMessageW");
SystemFunction<BOOL WINAPI(const MSG*)> kTranslateMessage(L"user32.dll", "TranslateMessage");
SystemFunction<LRESULT WINAPI(const MSG*)> kDispatchMessage(L"user32.dll", "DispatchMessageW");
SystemFunction<BOOL WINAPI(HWND, UINT, WPARAM, LPARAM)> kPostMessage(L"user32.dll", "PostMessageW");
SystemFunction<void WINAPI(int)> kPostQuitMessage(L"user32.dll", "PostQuitMessage");
SystemFunction<UINT WINAPI(LPCWSTR)> kRegisterWindowMessage(L"user32.dll",
                                                            "RegisterWindowMessageW");
SystemFunction<HMENU WINAPI()> kCreatePopupMenu(L"user32.dll", "CreatePopupMenu");
SystemFunction<BOOL WINAPI(HMENU, UINT, UINT_PTR, LPCWSTR)> kAppendMenu(L"user32.dll",
                                                                        "AppendMenuW");
SystemFunction<BOOL WINAPI(HMENU, UINT, UINT)> kSetMenuDefaultItem(L"user32.dll",
                                                                   "SetMenuDefaultItem");
SystemFunction<BOOL WINAPI(HMENU, UINT, int, int, int, HWND, const RECT*)> kTrackPopupMenu(
    L"user32.dll", "TrackPopupMenu");
SystemFunction<BOOL WINAPI(HMENU)> kDestroyMenu(L"user32.dll", "DestroyMenu");
SystemFunction<BOOL WINAPI(HWND)> kSetForegroundWindow(L"user32.dll", "SetForegroundWindow");
SystemFunction<BOOL WINAPI(LPPOINT)> kGetCursorPos(L"user32.dll", "GetCursorPos");
SystemFunction<HICON WINAPI(PICONINFO)> kCreateIconIndirect(L"user32.dll", "CreateIconIndirect");
SystemFunction<BOOL WINAPI(HICON)> kDestroyIcon(L"user32.dll", "DestroyIcon");
SystemFunction<HMONITOR WINAPI(HWND, DWORD)> kMonitorFromWindow(L"user32.dll", "MonitorFromWindow");
// Absent from older Windows 10 and earlier; iconSize then answers 16 whatever the DPI.
SystemFunction<int WINAPI(int, UINT)> kGetSystemMetricsForDpi(L"user32.dll",
                                                              "GetSystemMetricsForDpi");
SystemFunction<HWND WINAPI(LPCWSTR, LPCWSTR)> kFindWindow(L"user32.dll", "FindWindowW");
SystemFunction<DWORD WINAPI(HWND, LPDWORD)> kGetWindowThreadProcessId(L"user32.dll",
                                                                      "GetWindowThreadProcessId");
SystemFunction<BOOL WINAPI(DWORD)> kAllowSetForegroundWindow(L"user32.dll",
                                                             "AllowSetForegroundWindow");
SystemFunction<int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT)> kMessageBox(L"user32.dll", "MessageBoxW");
// MDT_EFFECTIVE_DPI is 0.
SystemFunction<HRESULT WINAPI(HMONITOR, int, UINT*, UINT*)> kGetDpiForMonitor(L"shcore.dll",
                                                                              "GetDpiForMonitor");
SystemFunction<BOOL WINAPI(DWORD, notifyIconData*)> kShellNotifyIcon(L"shell32.dll",
                                                                     "Shell_NotifyIconW");
SystemFunction<HRESULT WINAPI(PCWSTR)> kSetAppIdentity(L"shell32.dll",
                                                       "SetCurrentProcessExplicitAppUserModelID");
SystemFunction<HINSTANCE WINAPI(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT)> kShellExecute(
    L"shell32.dll", "ShellExecuteW");
SystemFunction<HRESULT WINAPI(LPVOID, DWORD)> kCoInitializeEx(L"ole32.dll", "CoInitializeEx");
SystemFunction<void WINAPI()> kCoUninitialize(L"ole32.dll", "CoUninitialize");
SystemFunction<HBITMAP WINAPI(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD)>
    kCreateDIBSection(L"gdi32.dll", "CreateDIBSection");
SystemFunction<HBITMAP WINAPI(int, int, UINT, UINT, const void*)> kCreateBitmap(L"gdi32.dll",
                                                                                "CreateBitmap");
SystemFunction<BOOL WINAPI(HGDIOBJ)> kDeleteObject(L"gdi32.dll", "DeleteObject");

// The notify-icon version 4 events in the low word of the callback's lparam.
constexpr UINT kNinSelect = 1024, kNinKeySelect = 1025, kNinBalloonUserClick = 1029;
constexpr UINT kInfoIcon = 1, kWarningIcon = 2;
constexpr UINT kWmDpiChanged = 0x02E0;
constexpr int kSmCxSmIcon = 49;
// TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD: the choice comes back as the result.
constexpr UINT kTrackFlags = 0x182;
constexpr UINT kBoxStyle = MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;
// COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, as the shell's documentation asks of a
// thread that calls ShellExecuteW.
constexpr DWORD kShellApartment = 0x2 | 0x4;

// `text` into a fixed array with its terminating zero, cut to fit.
template <std::size_t N>
void copyInto(wchar_t (&to)[N], std::string_view text) {
  // copyUTF16 is given the array's full size and has to leave one unit for the zero written below:
  // 200 letters into tip[128] end as 127 letters and the zero at index 127.
  const std::u16string units = copyUTF16(text, N);
  std::copy(units.begin(), units.end(), to);
  to[units.size()] = L'\0';
}

}  // namespace

notifyIconData record(void* wnd) {
  notifyIconData d;
  // Fields a call does not set stay zero, and zero flags tell the shell to read no icon, tip or
  // toast. record's result is therefore complete as it stands for a delete.
  std::memset(&d, 0, sizeof d);
  d.size = sizeof d;
  d.wnd = wnd;
  // The shell knows an icon by its window and this id together, so the add, the changes and the
  // delete must all carry the same pair.
  d.id = 1;
  return d;
}

notifyIconData addRecord(void* wnd, void* icon, std::string_view tip) {
  notifyIconData d = record(wnd);
  // 0x1 | 0x2 | 0x4 | 0x80 gives 0x87. Version 4 suppresses the standard tooltip unless the last
  // of these flags is set, so showRecord sets it too.
  d.flags = kNifMessage | kNifIcon | kNifTip | kNifShowTip;
  d.callback_message = kMsgIcon;
  d.icon = icon;
  copyInto(d.tip, tip);
  return d;
}

notifyIconData versionRecord(void* wnd) {
  notifyIconData d = record(wnd);
  // The flags stay 0: the set-version call reads this field by itself. The field shares its place
  // with the toast's time-out, so the version goes in a record of its own.
  d.version = kNotifyIconVersion4;
  return d;
}

notifyIconData showRecord(void* wnd, void* icon, std::string_view tip,
                          const std::optional<Toast>& toast) {
  notifyIconData d = record(wnd);
  // The callback message is left out, so the one given by addRecord stays in force. The flags are
  // 0x86 without a toast and 0x96 with one.
  d.flags = kNifIcon | kNifTip | kNifShowTip;
  d.icon = icon;
  copyInto(d.tip, tip);
  // Without the info flag the shell ignores the empty info texts, so a plain change of icon or tip
  // raises no toast.
  if (toast) {
    d.flags |= kNifInfo;
    copyInto(d.info_title, toast->title);
    copyInto(d.info, toast->text);
    d.info_flags = toast->icon == ToastIcon::kWarning ? kWarningIcon : kInfoIcon;
  }
  return d;
}

void* iconOf(const Picture& picture) {
  auto* section = kCreateDIBSection.get();
  auto* bitmap = kCreateBitmap.get();
  auto* make = kCreateIconIndirect.get();
  auto* remove = kDeleteObject.get();
  // All four functions are checked before anything is made, so a missing one leaves no bitmap to
  // release.
  if (section == nullptr || bitmap == nullptr || make == nullptr || remove == nullptr) {
    return nullptr;
  }
  // The picture is square: w serves as both width and height, and px is expected to hold w * w
  // pixels, row by row.
  const int w = picture.w;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -w;  // top-down, as the picture's rows are
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP colour = section(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (colour == nullptr) return nullptr;
  if (bits == nullptr) {
    remove(colour);
    return nullptr;
  }
  // At 32 bits a pixel the rows have no padding, so one running pointer fills the bitmap's w * w *
  // 4 bytes. Windows wants blue first: a pixel of red 10, green 20, blue 30, alpha 255 is written
  // as 30, 20, 10, 255.
  auto* out = static_cast<std::uint8_t*>(bits);
  for (const Pixel& p : picture.px) {
    *out++ = p.b;
    *out++ = p.g;
    *out++ = p.r;
    *out++ = p.a;
  }
  // The alpha of the colour bitmap decides; the mask only has to be there.
  HBITMAP mask = bitmap(w, w, 1, 1, nullptr);
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask;
  parts.hbmColor = colour;
  HICON icon = make(&parts);
  // CreateIconIndirect copies both bitmaps, so they are released here whether or not it succeeded.
  // The caller owns only the icon and ends it with DestroyIcon.
  if (mask != nullptr) remove(mask);
  remove(colour);
  return icon;
}

int iconSize() {
  auto* find = kFindWindow.get();
  auto* monitorOf = kMonitorFromWindow.get();
  auto* dpiOf = kGetDpiForMonitor.get();
  auto* metric = kGetSystemMetricsForDpi.get();
  // 96 DPI is the 100 % scale and stays in force when any step below is missing or fails.
  UINT dpi = 96;
  if (monitorOf != nullptr) {
    HWND taskbar = find != nullptr ? find(L"Shell_TrayWnd", nullptr) : nullptr;
    // With no taskbar window the handle is null, and the flag makes Windows answer with the
    // primary monitor.
    HMONITOR monitor = monitorOf(taskbar, MONITOR_DEFAULTTOPRIMARY);
    UINT x = 0, y = 0;
    if (dpiOf != nullptr && monitor != nullptr && SUCCEEDED(dpiOf(monitor, 0, &x, &y))) dpi = x;
  }
  // At 96 DPI the small icon is 16 pixels wide, at 144 DPI it is 24. A zero means the call is
  // missing or failed, and gives 16.
  const int px = metric != nullptr ? metric(kSmCxSmIcon, dpi) : 0;
  return px != 0 ? px : 16;
}

}  // namespace internal

namespace {

using namespace internal;

class windowsShell;
// The window procedure reaches the one shell of the process through this.
std::atomic<windowsShell*> the_shell{nullptr};

// Declared ahead of the class because window() puts its address in the window class, while its
// body needs the complete windowsShell.
LRESULT CALLBACK windowProcedure(HWND wnd, UINT message, WPARAM wparam, LPARAM lparam);

// Owns the mutex, the window and the icon handles. The window belongs to the thread that calls
// TakeInstance: Run must be called there, and the shell destroyed there, since Windows gives a
// window's messages to its own thread and lets only that thread destroy it.
class windowsShell final : public TrayShell {
 public:
  windowsShell() = default;
  ~windowsShell() override {
    // Destroying the window calls handle with WM_DESTROY before it returns, and that removes the
    // icon from the taskbar. It therefore comes before the icon handles go and while the_shell
    // still points here.
    if (wnd_ != nullptr) {
      if (auto* destroy = kDestroyWindow.get()) destroy(wnd_);
    }
    destroyIcons();
    windowsShell* self = this;
    // Clears the pointer only if it is this object's: a shell whose TakeInstance found another
    // instance did not set it.
    the_shell.compare_exchange_strong(self, nullptr);
  }

  bool TakeInstance(bool open) override {
    // A failure leaves the icon grouped under the program's path: nothing else changes.
    if (auto* identify = kSetAppIdentity.get()) (void)identify(kAppIdentity);
    // Only the name's existence counts, so the mutex is created without being owned. If it cannot
    // be created at all, the start goes on as the first.
    mutex_.reset(::CreateMutexW(nullptr, FALSE, kInstanceMutex));
    if (mutex_.valid() && ::GetLastError() == ERROR_ALREADY_EXISTS) {
      // Closing this handle leaves the name to the first instance alone; otherwise this object
      // would keep it taken after the first had ended.
      mutex_.reset();
      if (open) forwardLaunch();
      return false;
    }
    // Set before window(), because CreateWindowExW already sends messages to the window procedure
    // while it runs.
    the_shell = this;
    // Explorer broadcasts this registered message when it has built a new taskbar, which has lost
    // the earlier icons. Its number is known only at run time; 0 means it could not be registered.
    created_ = kRegisterWindowMessage.get() != nullptr
                   ? kRegisterWindowMessage.get()(L"TaskbarCreated")
                   : 0;
    return window();
  }

  int IconSize() override { return iconSize(); }

  void MakeIcons(const std::array<Picture, kIconStates>& pictures) override {
    // The old handles go first, so repeated calls do not pile up icons. The taskbar shows a new
    // picture only at the next AddIcon or ShowIcon; a picture that could not be made leaves a null
    // entry.
    destroyIcons();
    for (int s = 0; s < kIconStates; ++s) icons_[s] = static_cast<HICON>(iconOf(pictures[s]));
  }

  void AddIcon(IconState state, std::string_view tip) override {
    notify(kNimAdd, addRecord(wnd_, icons_[static_cast<int>(state)], tip));
    // The version belongs to the icon just added, so it is set after each add. Without it the
    // shell would send events in the older form, with no event in the low word that handle
    // switches on.
    notify(kNimSetVersion, versionRecord(wnd_));
  }

  void ShowIcon(IconState state, std::string_view tip, const std::optional<Toast>& toast) override {
    notify(kNimModify, showRecord(wnd_, icons_[static_cast<int>(state)], tip, toast));
  }

  void DeleteIcon() override { notify(kNimDelete, record(wnd_)); }

  // Blocks until the user chooses or dismisses the menu. TrackPopupMenu runs a message loop of its
  // own meanwhile, so handle, and through it the observer, can be called again before this
  // returns.
  int Menu(const std::vector<MenuLine>& lines) override {
    auto* create = kCreatePopupMenu.get();
    auto* append = kAppendMenu.get();
    auto* track = kTrackPopupMenu.get();
    auto* destroy = kDestroyMenu.get();
    if (create == nullptr || append == nullptr || track == nullptr || destroy == nullptr) {
      return kCmdNone;
    }
    HMENU menu = create();
    if (menu == nullptr) return kCmdNone;
    for (const MenuLine& line : lines) {
      if (line.separator) {
        append(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      // The command is the item's id and comes back from TrackPopupMenu when the item is chosen.
      // AppendMenuW copies the text, so the temporary string may end with the statement.
      append(menu, MF_STRING | (line.greyed ? MF_GRAYED : 0), line.command,
             base::win32::Wide(line.text).c_str());
      if (line.is_default && kSetMenuDefaultItem.get() != nullptr) {
        // FALSE means the item is found by its command, not by its position.
        kSetMenuDefaultItem.get()(menu, line.command, FALSE);
      }
    }
    POINT at{};
    if (kGetCursorPos.get() != nullptr) kGetCursorPos.get()(&at);
    // The menu closes when the user clicks elsewhere only if its window is in front.
    if (kSetForegroundWindow.get() != nullptr) kSetForegroundWindow.get()(wnd_);
    const int choice = track(menu, kTrackFlags, at.x, at.y, 0, wnd_, nullptr);
    // An empty message after the menu makes Windows finish the switch to this window; without it,
    // the next menu of a notification icon can close as soon as it opens.
    post(WM_NULL, 0, 0);
    destroy(menu);
    return choice;
  }

  // Blocks until the box is closed. It has no owner window, so it can be shown before TakeInstance
  // has made one.
  void Box(std::string_view text) override {
    if (auto* box = kMessageBox.get()) {
      box(nullptr, base::win32::Wide(text).c_str(), kWindowTitle, kBoxStyle);
    }
  }

  base::Status OpenLink(std::string_view link) override {
    auto* execute = kShellExecute.get();
    if (execute == nullptr) return base::Fail(base::Error("shell32.dll has no ShellExecuteW"));
    const std::wstring file = base::win32::Wide(link);
    // The shell may hand the link to extensions that need COM on the calling thread.
    auto* initialize = kCoInitializeEx.get();
    // A thread already in the same apartment also counts as success and needs its own
    // CoUninitialize. A failure, such as a thread set up for the other threading model, must not
    // be balanced by one.
    const bool com = initialize != nullptr && SUCCEEDED(initialize(nullptr, kShellApartment));
    HINSTANCE done = execute(wnd_, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Read at once, since CoUninitialize may overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    if (com && kCoUninitialize.get() != nullptr) kCoUninitialize.get()();
    // Above 32 is success; the link itself carries a sign-in code and stays out of the error.
    if (reinterpret_cast<INT_PTR>(done) <= 32) {
      return base::Fail(base::win32::ErrorOf(code, "ShellExecuteW"));
    }
    return {};
  }

  // Returns without waiting for the event to be handled. A click, for example, is posted as
  // kMsgIcon with 1024 in lparam, just as the shell would send it, and handle turns it back into
  // kClick.
  void Post(ShellEvent event) override {
    switch (event) {
      case ShellEvent::kClick:
        post(kMsgIcon, 0, kNinSelect);
        break;
      case ShellEvent::kMenu:
        post(kMsgIcon, 0, WM_CONTEXTMENU);
        break;
      case ShellEvent::kToastClick:
        post(kMsgIcon, 0, kNinBalloonUserClick);
        break;
      case ShellEvent::kLaunch:
        post(kMsgLaunch, 0, 0);
        break;
      case ShellEvent::kRefresh:
        post(kMsgRead, 0, 0);
        break;
      case ShellEvent::kShellRestarted:
        if (created_ != 0) post(created_, 0, 0);
        break;
      case ShellEvent::kSizeChanged:
        post(kMsgSize, 0, 0);
        break;
      case ShellEvent::kClose:
        // Starts the whole shutdown: WM_CLOSE destroys the window, WM_DESTROY gives the observer
        // kClose, and the quit message ends Run.
        post(WM_CLOSE, 0, 0);
        break;
    }
  }

  void Run(const std::function<void(ShellEvent)>& on) override {
    auto* get = kGetMessage.get();
    auto* translate = kTranslateMessage.get();
    auto* dispatch = kDispatchMessage.get();
    if (get == nullptr || translate == nullptr || dispatch == nullptr || wnd_ == nullptr) return;
    // Borrowed from the caller for the length of the loop. Outside Run the pointer is null and
    // deliver drops events.
    on_ = &on;
    MSG msg{};
    // 0 is the quit message, a negative value a failure.
    while (get(&msg, nullptr, 0, 0) > 0) {
      translate(&msg);
      dispatch(&msg);
    }
    on_ = nullptr;
  }

  // Uses the window it is given, not wnd_, which is still null for the messages sent during
  // creation.
  LRESULT handle(HWND wnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kMsgIcon) {
      // In version 4 the low word is the event and the high word the icon's id: 0x0001007B is
      // WM_CONTEXTMENU (0x7B) for icon 1. Comparing the whole lparam would match nothing the shell
      // sends.
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
          deliver(ShellEvent::kMenu);
          break;
        // The first is a choice by mouse, the second by keyboard; both count as a click.
        case kNinSelect:
        case kNinKeySelect:
          deliver(ShellEvent::kClick);
          break;
        case kNinBalloonUserClick:
          deliver(ShellEvent::kToastClick);
          break;
        default:
          break;
      }
      return 0;
    }
    if (message == kMsgLaunch) return deliver(ShellEvent::kLaunch);
    if (message == kMsgRead) return deliver(ShellEvent::kRefresh);
    if (message == kMsgSize) return deliver(ShellEvent::kSizeChanged);
    // The test for 0 matters because WM_NULL, which Menu posts, is message 0: with an unregistered
    // created_ it would pass for a restarted taskbar.
    if (created_ != 0 && message == created_) return deliver(ShellEvent::kShellRestarted);
    switch (message) {
      case WM_DESTROY:
        // The icon goes with its window (the state machine's close deletes it), then the loop.
        if (on_ != nullptr) {
          (*on_)(ShellEvent::kClose);
        } else {
          DeleteIcon();
        }
        // Cleared only after the icon is deleted, because the delete record needs the window's
        // handle. From here on post drops its messages.
        wnd_ = nullptr;
        // Makes GetMessageW return 0, which ends the loop in Run.
        if (auto* quit = kPostQuitMessage.get()) quit(0);
        return 0;
      case WM_CLOSE:
        // WM_DESTROY is handled inside this call, before it returns.
        if (auto* destroy = kDestroyWindow.get()) destroy(wnd);
        return 0;
      // Windows sends this for many settings. No check is made here that the icon's size really
      // changed; the observer is told each time.
      case WM_SETTINGCHANGE:
      case kWmDpiChanged:
        return deliver(ShellEvent::kSizeChanged);
      default:
        break;
    }
    // Creation depends on this too: WM_NCCREATE must be answered with TRUE, which the default
    // procedure does, or CreateWindowExW fails.
    auto* fallback = kDefWindowProc.get();
    return fallback != nullptr ? fallback(wnd, message, wparam, lparam) : 0;
  }

 private:
  // Registers the class and creates the hidden window: never shown, top-level so that a second
  // start finds it by its class and the shell's broadcasts reach it.
  bool window() {
    auto* registerClass = kRegisterClassEx.get();
    auto* create = kCreateWindowEx.get();
    if (registerClass == nullptr || create == nullptr) return false;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = windowProcedure;
    cls.hInstance = instance;
    cls.lpszClassName = kWindowClass;
    // A class stays registered after its window is gone, so a later shell in the same process
    // finds it there and can use it.
    if (registerClass(&cls) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    wnd_ =
        create(0, kWindowClass, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    return wnd_ != nullptr;
  }

  // The first icon's window begins the launch as though it had been started with --open, and
  // may bring its page to the front.
  void forwardLaunch() {
    auto* find = kFindWindow.get();
    HWND first = find != nullptr ? find(kWindowClass, nullptr) : nullptr;
    // The first instance holds the mutex before it has a window and may still hold it after losing
    // it. In that gap the request is dropped.
    if (first == nullptr) return;
    DWORD pid = 0;
    if (auto* owner = kGetWindowThreadProcessId.get()) owner(first, &pid);
    // Comes before the post, so the first process already has the right to take the foreground
    // when it handles the message. Windows lets a process pass on that right only while it has it
    // itself.
    if (auto* allow = kAllowSetForegroundWindow.get(); allow != nullptr && pid != 0) allow(pid);
    if (auto* send = kPostMessage.get()) send(first, kMsgLaunch, 0, 0);
  }

  // The result is 0 with or without an observer, so handle can return it as the message's answer.
  LRESULT deliver(ShellEvent event) {
    if (on_ != nullptr) (*on_)(event);
    return 0;
  }

  void post(UINT message, WPARAM wparam, LPARAM lparam) {
    if (auto* send = kPostMessage.get(); send != nullptr && wnd_ != nullptr) {
      send(wnd_, message, wparam, lparam);
    }
  }

  // The result of the shell's call is not looked at: the icon is redrawn at the next reading.
  void notify(std::uint32_t operation, notifyIconData data) {
    // The record is a copy of its own because the shell's function takes a pointer that is not
    // const, while callers pass temporaries.
    if (auto* call = kShellNotifyIcon.get()) (void)call(operation, &data);
  }

  void destroyIcons() {
    auto* destroy = kDestroyIcon.get();
    for (HICON& icon : icons_) {
      if (icon != nullptr && destroy != nullptr) destroy(icon);
      // Nulling the entry lets MakeIcons and the destructor both call this without destroying a
      // handle twice.
      icon = nullptr;
    }
  }

  // Kept open for the object's life: Windows drops the name with its last handle, also when the
  // process ends abruptly, so no stale claim remains.
  base::win32::UniqueHandle mutex_;
  // Read by the tasks that post to it; written on the window's thread.
  std::atomic<HWND> wnd_ = nullptr;
  UINT created_ = 0;
  // Indexed by IconState; null where no icon has been made.
  std::array<HICON, kIconStates> icons_{};
  const std::function<void(ShellEvent)>* on_ = nullptr;
};

LRESULT CALLBACK windowProcedure(HWND wnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null before TakeInstance succeeds in claiming the name and after the shell is destroyed;
  // messages then get Windows' default handling.
  if (windowsShell* shell = the_shell.load(); shell != nullptr) {
    return shell->handle(wnd, message, wparam, lparam);
  }
  auto* fallback = kDefWindowProc.get();
  return fallback != nullptr ? fallback(wnd, message, wparam, lparam) : 0;
}

}  // namespace

// Makes no window and takes no mutex yet; both wait for TakeInstance.
std::unique_ptr<TrayShell> NewWindowsShell() { return std::make_unique<windowsShell>(); }

}  // namespace pelmor::tray
