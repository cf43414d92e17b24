// The installing user and their Documents folder as Windows (here Wine) keeps them: the token's
// user, and the registry's shell folder under the profile, against the shell's own answer.
#include <gtest/gtest.h>

#include "agent/platform/account_info.h"
#include "base/registry/registry.h"
#include "base/win32.h"
// After windows.h, which they need.
#include <sddl.h>
#include <shlobj.h>

namespace pelmor::platform {
namespace {

TEST(WindowsAccountInfoTest, TheInstallUserIsTheTokensUserAndItsDocumentsAreTheShells) {
  WindowsAccountInfo accounts(registry::SystemRegistry());
  const std::string user = accounts.InstallUser();
  ASSERT_TRUE(user.starts_with("S-1-5-21-")) << user;
  PSID sid = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(base::win32::Wide(user).c_str(), &sid));
  ::LocalFree(sid);

  wchar_t shell[MAX_PATH] = {};
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, shell), S_OK);
  base::Result<std::string> documents = accounts.Documents(user);
  ASSERT_TRUE(documents) << documents.error().message();
  EXPECT_EQ(*documents, base::win32::Utf8(shell));
}

TEST(WindowsAccountInfoTest, AnAccountWithoutLoadedSettingsHasNoDocuments) {
  WindowsAccountInfo accounts(registry::SystemRegistry());
  base::Result<std::string> documents = accounts.Documents("S-1-5-21-1-2-3-4242");
  ASSERT_FALSE(documents);
  EXPECT_TRUE(documents.error().message().starts_with(
      "the account's settings are not loaded (not logged on?): "))
      << documents.error().message();
}

}  // namespace
}  // namespace pelmor::platform
