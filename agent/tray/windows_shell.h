// The icon's shell on Windows: a hidden top-level window and its message loop, the icon in the
// notification area (Shell_NotifyIconW, notify-icon version 4, its tooltip and toasts), the
// popup menu, message boxes, links opened through the shell, icons drawn at the taskbar's DPI,
// and one icon per logon through a named mutex, a second start forwarding --open to the first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/tray/art.h"
#include "agent/tray/tray_shell.h"
#include "agent/tray/view.h"

namespace pelmor::tray {

// The program's own window messages (WM_APP + 1 ... + 3).
inline constexpr std::uint32_t kMsgIcon = 0x8001;    // the icon's callback
inline constexpr std::uint32_t kMsgRead = 0x8002;    // a new reading or note
inline constexpr std::uint32_t kMsgLaunch = 0x8003;  // a second start asked for --open
// A size check the program asks of itself: WM_SETTINGCHANGE carries a text, so Windows refuses
// to post it.
inline constexpr std::uint32_t kMsgSize = 0x8004;
inline constexpr wchar_t kWindowClass[] = L"PelmorTray";
inline constexpr wchar_t kWindowTitle[] = L"Pelmor";
inline constexpr wchar_t kInstanceMutex[] = L"Local\\pelmor-tray";
// The same identity as the Start menu's shortcut, so that Windows groups them as one program.
inline constexpr wchar_t kAppIdentity[] = L"Pelmor.Pelmor";

std::unique_ptr<TrayShell> NewWindowsShell();

namespace internal {

// NOTIFYICONDATAW as Windows Vista and later read it, declared here with its 64-bit layout.
struct notifyIconData {
  std::uint32_t size;
  void* wnd;
  std::uint32_t id;
  std::uint32_t flags;
  std::uint32_t callback_message;
  void* icon;
  wchar_t tip[128];
  std::uint32_t state;
  std::uint32_t state_mask;
  wchar_t info[256];
  std::uint32_t version;  // shares its place with the toast's time-out
  wchar_t info_title[64];
  std::uint32_t info_flags;
  std::uint32_t guid[4];
  void* balloon_icon;
};
static_assert(sizeof(notifyIconData) == 976);

inline constexpr std::uint32_t kNimAdd = 0, kNimModify = 1, kNimDelete = 2, kNimSetVersion = 4;
inline constexpr std::uint32_t kNifMessage = 0x1, kNifIcon = 0x2, kNifTip = 0x4, kNifInfo = 0x10,
                               kNifShowTip = 0x80;
inline constexpr std::uint32_t kNotifyIconVersion4 = 4;

// The records of the icon's calls: zeroed, sized, the window's and id 1, then filled.
notifyIconData record(void* wnd);
notifyIconData addRecord(void* wnd, void* icon, std::string_view tip);
notifyIconData versionRecord(void* wnd);
notifyIconData showRecord(void* wnd, void* icon, std::string_view tip,
                          const std::optional<Toast>& toast);

// The icon handle (HICON) of a straight-alpha picture; null when it cannot be made.
void* iconOf(const Picture& picture);
// The small-icon edge at the DPI of the taskbar's monitor.
int iconSize();

}  // namespace internal
}  // namespace pelmor::tray
