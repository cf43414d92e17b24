#include "agent/platform/account_info.h"

#include <gtest/gtest.h>

#include "testing/fake_registry.h"

namespace pelmor::platform {
namespace {

using registry::RegistryRoot;
using registry::RegistryValue;

constexpr char kSid[] = "S-1-5-21-1-2-3-1001";
constexpr char kFolders[] =
    "S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell "
    "Folders";
constexpr char kProfile[] =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1-2-3-1001";

TEST(ExpandUserProfileTest, TheFirstReferenceInAnyCaseIsTheProfile) {
  // The third case shows that this is plain text replacement: the profile lands in the middle of
  // the path and the second reference stays. "%USERPROFILE" without its closing percent sign is no
  // reference.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"%USERPROFILE%\\Documents", "C:\\Users\\ann\\Documents"},
      {"%userprofile%\\Docs", "C:\\Users\\ann\\Docs"},
      {"D:\\%UserProfile%\\x\\%USERPROFILE%", "D:\\C:\\Users\\ann\\x\\%USERPROFILE%"},
      {"D:\\Documents", "D:\\Documents"},
      {"%USERPROFILE", "%USERPROFILE"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(internal::expandUserProfile(c.raw, "C:\\Users\\ann"), c.want);
}

// The environment as the tests have it: one reference expanded.
std::string Expand(const std::string& text) {
  // %USERPROFILE% is left alone here, so a reference the lookup failed to replace would show in
  // the result.
  std::string out = text;
  const std::string drive = "%SystemDrive%";
  if (size_t at = out.find(drive); at != std::string::npos) out.replace(at, drive.size(), "C:");
  return out;
}

TEST(UserDocumentsTest, ThePersonalFolderUnderTheUsersProfile) {
  testing::FakeRegistry reg;
  RegistryValue personal = RegistryValue::String("%USERPROFILE%\\Documents");
  personal.kind = RegistryValue::Kind::kExpandString;
  ASSERT_TRUE(reg.Write(RegistryRoot::kUsers, kFolders, "Personal", personal));
  // The profile folder holds a reference of its own. It is expanded to C:\Users\ann first and then
  // takes the place of %USERPROFILE% in the Personal value.
  RegistryValue image = RegistryValue::String("%SystemDrive%\\Users\\ann");
  image.kind = RegistryValue::Kind::kExpandString;
  ASSERT_TRUE(reg.Write(RegistryRoot::kLocalMachine, kProfile, "ProfileImagePath", image));
  base::Result<std::string> docs = internal::userDocuments(reg, kSid, Expand);
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(*docs, "C:\\Users\\ann\\Documents");

  // Moved by the user to another drive, named there through the environment.
  ASSERT_TRUE(reg.Write(RegistryRoot::kUsers, kFolders, "Personal",
                        RegistryValue::String("%SystemDrive%\\Shared\\Ann's documents")));
  // Without %USERPROFILE% in the value, only the final expansion changes it.
  EXPECT_EQ(*internal::userDocuments(reg, kSid, Expand), "C:\\Shared\\Ann's documents");
}

TEST(UserDocumentsTest, AUserWhoseSettingsAreNotLoadedOrWhoHasNoProfileHasNone) {
  testing::FakeRegistry reg;
  // The registry is empty, so the check of the user's key fails before any value is read.
  base::Result<std::string> docs = internal::userDocuments(reg, kSid, Expand);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(),
            std::string("the account's settings are not loaded (not logged on?): registry: list "
                        "HKU\\") +
                kFolders + ": no such file or directory");

  // Writing the value creates the key too. The lookup now gets past the user's hive and fails at
  // the profile list.
  ASSERT_TRUE(reg.Write(RegistryRoot::kUsers, kFolders, "Personal",
                        RegistryValue::String("%USERPROFILE%\\Documents")));
  docs = internal::userDocuments(reg, kSid, Expand);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(), std::string("registry: read HKLM\\") + kProfile +
                                        "\\ProfileImagePath: no such file or directory");
}

}  // namespace
}  // namespace pelmor::platform
