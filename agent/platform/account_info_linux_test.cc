/*
 * Writes different user-dirs.dirs files into a temporary home and checks which documents folder
 * comes out, including the fallback for missing, relative or bare "$HOME/" entries.
 */
#include <gtest/gtest.h>

#include "agent/platform/account_info.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

TEST(LinuxDocuments, TheXdgFolderElseDocumentsInTheHome) {
  struct Case {
    const char* dirs;  // nullptr: no user-dirs.dirs
    const char* want;  // under the home folder, or absolute
  } cases[] = {
      {nullptr, "/Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/Dokumente"},
      {"# moved\n  XDG_DOCUMENTS_DIR=\"/srv/papers\"\n", "!/srv/papers"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/Documents"},
      {"XDG_DOCUMENTS_DIR=relative\n", "/Documents"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/Documents"},
  };
  for (const Case& c : cases) {
    testing::TempDir home;
    if (c.dirs != nullptr) home.WriteFile(".config/user-dirs.dirs", c.dirs);
    // A leading "!" marks an absolute result: "!/srv/papers" expects /srv/papers, while
    // "/Dokumente" is looked for under the temporary home.
    const std::string want =
        c.want[0] == '!' ? std::string(c.want + 1) : home.path() + std::string(c.want);
    EXPECT_EQ(internal::documentsUnder(home.path()), want) << (c.dirs ? c.dirs : "(none)");
  }
}

}  // namespace
}  // namespace pelmor::platform
