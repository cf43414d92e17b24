// The Windows shell under Wine: the icon records as the shell reads them, icons made from the
// pictures, and the size and the language Windows gives. The hidden window needs a display: its
// messages are tried on a desktop (tray_desktop_windows_test.cc).
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/tray/desktop.h"
#include "agent/tray/windows_shell.h"
#include "base/win32.h"

namespace pelmor::tray {
namespace {

using internal::notifyIconData;

std::wstring wide(const wchar_t* text) { return text; }

TEST(WindowsShellTest, TheIconRecordHasTheShellsLayout) {
  // The offsets of NOTIFYICONDATAW on 64-bit Windows.
  EXPECT_EQ(offsetof(notifyIconData, wnd), 8u);
  EXPECT_EQ(offsetof(notifyIconData, icon), 32u);
  EXPECT_EQ(offsetof(notifyIconData, tip), 40u);
  EXPECT_EQ(offsetof(notifyIconData, state), 296u);
  EXPECT_EQ(offsetof(notifyIconData, info), 304u);
  EXPECT_EQ(offsetof(notifyIconData, version), 816u);
  EXPECT_EQ(offsetof(notifyIconData, info_title), 820u);
  EXPECT_EQ(offsetof(notifyIconData, info_flags), 948u);
  EXPECT_EQ(offsetof(notifyIconData, guid), 952u);
  EXPECT_EQ(offsetof(notifyIconData, balloon_icon), 968u);

  void* wnd = reinterpret_cast<void*>(0x1234);
  void* icon = reinterpret_cast<void*>(0x5678);
  notifyIconData add = internal::addRecord(wnd, icon, "Pelmor is starting");
  EXPECT_EQ(add.size, 976u);
  EXPECT_EQ(add.wnd, wnd);
  EXPECT_EQ(add.id, 1u);
  EXPECT_EQ(add.flags, 0x87u);
  EXPECT_EQ(add.callback_message, 32769u);
  EXPECT_EQ(add.icon, icon);
  EXPECT_EQ(wide(add.tip), L"Pelmor is starting");

  notifyIconData version = internal::versionRecord(wnd);
  EXPECT_EQ(version.flags, 0u);
  EXPECT_EQ(version.version, 4u);

  notifyIconData plain = internal::showRecord(wnd, icon, "Pelmor is running", std::nullopt);
  EXPECT_EQ(plain.flags, 0x86u);
  EXPECT_EQ(plain.callback_message, 0u);
  EXPECT_EQ(wide(plain.info), L"");

  notifyIconData warned = internal::showRecord(
      wnd, icon, "2 alerts need your attention",
      Toast{"Pelmor", "2 alerts need your attention. Click to open Pelmor.", ToastIcon::kWarning});
  EXPECT_EQ(warned.flags, 0x96u);
  EXPECT_EQ(wide(warned.info_title), L"Pelmor");
  EXPECT_EQ(wide(warned.info), L"2 alerts need your attention. Click to open Pelmor.");
  EXPECT_EQ(warned.info_flags, 2u);
  EXPECT_EQ(internal::showRecord(wnd, icon, "", Toast{"Pelmor", "x", ToastIcon::kInfo}).info_flags,
            1u);

  notifyIconData deleted = internal::record(wnd);
  EXPECT_EQ(deleted.flags, 0u);
  EXPECT_EQ(deleted.icon, nullptr);
}

TEST(WindowsShellTest, TextsAreCutToTheirArrays) {
  const std::string long_text(300, 'x');
  notifyIconData d = internal::showRecord(nullptr, nullptr, std::string(200, 'a'),
                                          Toast{long_text, long_text, ToastIcon::kInfo});
  EXPECT_EQ(wide(d.tip), std::wstring(127, L'a'));
  EXPECT_EQ(wide(d.info_title), std::wstring(63, L'x'));
  EXPECT_EQ(wide(d.info), std::wstring(255, L'x'));
  // Characters outside the first plane take two units.
  d = internal::addRecord(nullptr, nullptr, "\xF0\x9F\x8F\xA0 home");
  EXPECT_EQ(wide(d.tip), L"\U0001F3E0 home");
}

// The colour and alpha of the icon Windows made, read back top-down as B, G, R, A.
std::vector<std::uint8_t> iconPixels(HICON icon, int w) {
  ICONINFO parts{};
  if (!::GetIconInfo(icon, &parts)) return {};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -w;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bits(std::size_t(w) * w * 4);
  HDC dc = ::CreateCompatibleDC(nullptr);
  const int rows = ::GetDIBits(dc, parts.hbmColor, 0, w, bits.data(), &info, DIB_RGB_COLORS);
  ::DeleteDC(dc);
  ::DeleteObject(parts.hbmColor);
  ::DeleteObject(parts.hbmMask);
  if (rows != w) return {};
  return bits;
}

TEST(WindowsShellTest, IconsCarryThePicturesPixelsAsBGRA) {
  Picture p = Picture::Blank(16);
  p.at(0, 0) = {10, 20, 30, 255};
  p.at(15, 0) = {200, 100, 50, 128};
  p.at(0, 15) = {1, 2, 3, 0};
  HICON icon = static_cast<HICON>(internal::iconOf(p));
  ASSERT_NE(icon, nullptr);
  std::vector<std::uint8_t> bits = iconPixels(icon, 16);
  ASSERT_EQ(bits.size(), 16u * 16 * 4);
  auto at = [&](int x, int y) {
    const std::size_t i = (std::size_t(y) * 16 + x) * 4;
    return std::vector<std::uint8_t>(bits.begin() + i, bits.begin() + i + 4);
  };
  EXPECT_EQ(at(0, 0), (std::vector<std::uint8_t>{30, 20, 10, 255}));
  EXPECT_EQ(at(15, 0), (std::vector<std::uint8_t>{50, 100, 200, 128}));
  EXPECT_EQ(at(0, 15)[3], 0);
  EXPECT_TRUE(::DestroyIcon(icon));

  // Every state's picture at the sizes the taskbar asks for makes an icon.
  for (int px : {16, 20, 24, 32}) {
    for (int s = 0; s < kIconStates; ++s) {
      HICON made = static_cast<HICON>(internal::iconOf(art(static_cast<IconState>(s), px)));
      EXPECT_NE(made, nullptr) << px << " " << s;
      if (made != nullptr) ::DestroyIcon(made);
    }
  }
}

TEST(WindowsShellTest, WinesSizeAndLanguage) {
  // Wine answers 96 DPI and the 16-pixel small icon of a 100 % screen.
  EXPECT_EQ(internal::iconSize(), 16);
  const std::string language = UserLanguage();
  ASSERT_EQ(language.size(), 2u);
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(language[0])) &&
              std::islower(static_cast<unsigned char>(language[1])))
      << language;
}

}  // namespace
}  // namespace pelmor::tray
