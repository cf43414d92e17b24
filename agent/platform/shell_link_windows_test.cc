// The link written through the shell's own objects and read back through them.
#include <gtest/gtest.h>

#include <thread>

#include "agent/platform/shell_link.h"
#include "base/win32.h"
#include "testing/temp_dir.h"
// After windows.h, which they need.
#include <objbase.h>
#include <shobjidl.h>

namespace pelmor::platform {
namespace {

using base::win32::Utf8;
using base::win32::Wide;

// Checks the conversion too, so a mistyped constant in the header fails the test by its text.
GUID GuidOf(const char* text) {
  GUID guid{};
  EXPECT_EQ(::CLSIDFromString(Wide(text).c_str(), &guid), S_OK) << text;
  return guid;
}

struct ReadBack {
  std::string path, arguments, directory, icon, description, identity;
  // Starts at a value no test expects, so an icon that could not be read is not mistaken for index
  // 0.
  int icon_index = -1;
};

// The link file read by the shell link object, on a thread of its own.
ReadBack Read(const std::string& file) {
  ReadBack out;
  // The new thread has a COM apartment of its own, so only the file carries anything over from the
  // writer. Capturing `out` by reference works because the thread is joined before Read returns. A
  // failed ASSERT leaves just this lambda, and the fields not yet read keep their defaults.
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* link = nullptr;
    ASSERT_EQ(::CoCreateInstance(GuidOf(kShellLinkCLSID), nullptr, CLSCTX_INPROC_SERVER,
                                 GuidOf(kShellLinkWIID), reinterpret_cast<void**>(&link)),
              S_OK);
    IPersistFile* persist = nullptr;
    ASSERT_EQ(link->QueryInterface(GuidOf(kPersistFileIID), reinterpret_cast<void**>(&persist)),
              S_OK);
    EXPECT_EQ(persist->Load(Wide(file).c_str(), STGM_READ), S_OK);
    wchar_t text[1024];
    // Compared with S_OK because GetPath answers S_FALSE, also a success code, when the link has
    // no path. SLGP_RAWPATH asks for the path as stored, with environment variables unexpanded.
    if (link->GetPath(text, 1024, nullptr, SLGP_RAWPATH) == S_OK) out.path = Utf8(text);
    if (SUCCEEDED(link->GetArguments(text, 1024))) out.arguments = Utf8(text);
    if (SUCCEEDED(link->GetWorkingDirectory(text, 1024))) out.directory = Utf8(text);
    if (SUCCEEDED(link->GetDescription(text, 1024))) out.description = Utf8(text);
    if (SUCCEEDED(link->GetIconLocation(text, 1024, &out.icon_index))) out.icon = Utf8(text);
    IPropertyStore* store = nullptr;
    // A link without a store, or without a text value in it, leaves the identity empty rather than
    // failing here.
    if (link->QueryInterface(GuidOf(kPropertyStoreIID), reinterpret_cast<void**>(&store)) == S_OK) {
      PROPERTYKEY key{GuidOf(kAppUserModelIDFormat), kAppUserModelIDProperty};
      PROPVARIANT value{};
      if (store->GetValue(key, &value) == S_OK && value.vt == VT_LPWSTR) {
        out.identity = Utf8(value.pwszVal);
      }
      // Frees the text that GetValue allocated, so it comes after the copy into `identity`.
      PropVariantClear(&value);
      store->Release();
    }
    // Both interfaces are released before COM is uninitialised on this thread.
    persist->Release();
    link->Release();
    ::CoUninitialize();
  }).join();
  return out;
}

// What the install's Start-menu entry sets.
struct Spec {
  std::string file, target, arguments, directory, icon, description, identity;
};

// The working directory is the tray path up to its last backslash: "C:\a\pelmor-tray.exe" gives
// "C:\a".
Spec StartMenuEntry(const std::string& folder, const std::string& tray) {
  return {.file = folder + "\\Pelmor.lnk",
          .target = tray,
          .arguments = "--open",
          .directory = tray.substr(0, tray.rfind('\\')),
          .icon = tray,
          .description = "Start Pelmor and open its page",
          .identity = "Pelmor.Pelmor"};
}

// Every call of the link in the install's order; the first failure.
base::Status Fill(ShellLink& link, const Spec& s) {
  // The braced list runs all eight calls from left to right before the loop looks at any result,
  // so a failed setter does not keep Save from being tried. Commit stands before Save so that the
  // identity is in the link when the file is written.
  for (base::Status st : {link.SetPath(s.target), link.SetArguments(s.arguments),
                          link.SetWorkingDirectory(s.directory), link.SetIconLocation(s.icon, 0),
                          link.SetDescription(s.description), link.SetAppUserModelID(s.identity),
                          link.Commit(), link.Save(s.file)}) {
    if (!st) return st;
  }
  return {};
}

// The link written over the shell's link object, on a thread of its own.
base::Status Write(const Spec& spec, bool com_already = false) {
  base::Status out;
  std::thread([&] {
    if (com_already) {
      ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    {
      // The block destroys the link, and with it the link's own COM initialisation, on this thread
      // and before the check below.
      base::Result<std::unique_ptr<ShellLink>> link = NewShellLink();
      if (!link) {
        out = base::Fail(link.error());
      } else {
        out = Fill(**link, spec);
      }
    }
    // S_FALSE shows that the thread's first initialisation survived the link's destruction. Of the
    // two calls that follow, one balances this probe and the other the first initialisation.
    if (com_already) {
      // Left in place: a second initialisation answers "already".
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
      ::CoUninitialize();
      ::CoUninitialize();
    }
  }).join();
  return out;
}

TEST(WindowsShellLinkTest, TheStartMenuEntryReadsBackThroughTheShell) {
  testing::TempDir dir;
  const std::string tray = dir.Path("agent") + "\\pelmor-tray.exe";
  const Spec spec = StartMenuEntry(dir.path(), tray);
  base::Status written = Write(spec);
  ASSERT_TRUE(written) << written.error().message();
  const ReadBack got = Read(spec.file);
  EXPECT_EQ(got.path, tray);
  EXPECT_EQ(got.arguments, "--open");
  EXPECT_EQ(got.directory, dir.Path("agent"));
  EXPECT_EQ(got.icon, tray);
  EXPECT_EQ(got.icon_index, 0);
  EXPECT_EQ(got.description, "Start Pelmor and open its page");
  // Wine 8 keeps no property store in the file it writes (README: Checked on Windows 10/11).
  EXPECT_EQ(got.identity, "");
}

// Writes the same kind of entry as the test above but expects the identity to read back, where
// that test expects it empty; one system cannot pass both.
TEST(WindowsOnlyShellLinkTest, TheLinkCarriesTheApplicationIdentity) {
  testing::TempDir dir;
  const Spec spec = StartMenuEntry(dir.path(), dir.Path("agent") + "\\pelmor-tray.exe");
  ASSERT_TRUE(Write(spec));
  EXPECT_EQ(Read(spec.file).identity, "Pelmor.Pelmor");
}

// Both writes go to the same file, first with COM started only by the link and then on a thread
// that had already started it. The second must leave nothing of the first's arguments and
// description.
TEST(WindowsShellLinkTest, ASecondWriteReplacesTheFirstOnAThreadWhoseCOMIsAlreadyUp) {
  testing::TempDir dir;
  Spec spec = StartMenuEntry(dir.path(), "C:\\a\\pelmor-tray.exe");
  ASSERT_TRUE(Write(spec));
  spec.target = spec.icon = "C:\\b\\pelmor-tray.exe";
  // Empty texts are set like others, so they have to overwrite the earlier values and not be
  // skipped.
  spec.arguments = "";
  spec.description = "";
  spec.identity = "";
  base::Status again = Write(spec, /*com_already=*/true);
  ASSERT_TRUE(again) << again.error().message();
  const ReadBack got = Read(spec.file);
  EXPECT_EQ(got.path, "C:\\b\\pelmor-tray.exe");
  EXPECT_EQ(got.arguments, "");
  EXPECT_EQ(got.description, "");
}

// The setters only change the object in memory, so the missing folder first matters when the file
// is saved.
TEST(WindowsShellLinkTest, AFolderThatIsNotThereFailsTheSave) {
  testing::TempDir dir;
  const Spec spec = StartMenuEntry(dir.Path("missing"), "C:\\a\\pelmor-tray.exe");
  base::Status written = Write(spec);
  ASSERT_FALSE(written);
  // An error from one of the link's calls begins with the bare result code, while a failure to
  // make the link would begin with "COM" or the name of the step.
  EXPECT_TRUE(written.error().message().starts_with("HRESULT 0x")) << written.error().message();
}

TEST(WindowsShellLinkTest, TheAllUsersProgramsFolderIsTheStartMenus) {
  base::Result<std::string> folder = AllUsersProgramsFolder();
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->ends_with("\\Start Menu\\Programs")) << *folder;
  // The folder must exist on disk, not merely have the expected name.
  EXPECT_NE(::GetFileAttributesW(Wide(*folder).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace pelmor::platform
