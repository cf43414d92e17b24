// The off-site probe over Windows' Cloud Files service. Wine 8 has no cldapi.dll: every folder
// reads as in no sync client's folder there, with the library's absence as the reason (README:
// Checked on Windows 10/11 for a real sync client's folder).
#include "agent/host/backup/backup_offsite_windows.h"

#include <gtest/gtest.h>

#include "agent/host/backup/backup_offsite.h"
#include "base/win32.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// The codes are cast because an HRESULT is signed and these have the top bit set. The first three
// unwrap to codes 5 and 2; the fourth is no wrapped Win32 error and stays a number.
TEST(WindowsOffsiteTest, HRESULTsOfWin32ErrorsAreThoseErrors) {
  EXPECT_EQ(internal::hresult(static_cast<int32_t>(0x80070005)).message(), "permission denied");
  EXPECT_EQ(internal::hresult(static_cast<int32_t>(0x80070002)).message(),
            "no such file or directory");
  EXPECT_TRUE(internal::hresult(static_cast<int32_t>(0x80070002)).IsNotExist());
  EXPECT_EQ(internal::hresult(static_cast<int32_t>(0x80004005)).message(), "HRESULT 0x80004005");
  // The system's text depends on its language, so the test asks only that there is one and that it
  // is not the catch-all input/output error.
  EXPECT_EQ(internal::hresult(static_cast<int32_t>(0x8007017C)).message().empty(), false);
  EXPECT_NE(internal::hresult(static_cast<int32_t>(0x8007017C)).message(), "input/output error");
}

TEST(WindowsOffsiteTest, TheRecordsHaveTheServicesSizes) {
  EXPECT_EQ(internal::kCfSyncRootProviderInfoSize, 1028u);
  EXPECT_EQ(internal::kCfPlaceholderBasicInfoSize, 4128u);
}

// Goes through ThisMachineOffsiteProbe, so it also shows that both functions are wired into the
// probe.
TEST(WineOffsiteTest, WithoutTheCloudFilesLibraryNoFolderIsInASyncClientsFolder) {
  testing::TempDir dir;
  dir.WriteFile("snapshots\\night", "x");
  const OffsiteProbe probe = ThisMachineOffsiteProbe();
  base::Result<std::string> provider = probe.provider(dir.path());
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message(),
            "cldapi.dll: CfGetSyncRootInfoByPath: the procedure could not be found");
  base::Status synced = probe.in_sync(dir.Path("snapshots\\night"));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(),
            "cldapi.dll: CfGetPlaceholderInfo: the procedure could not be found");

  // The folder holds a file, yet the count stays 0: a provider error ends the reading and becomes
  // its reason.
  const offsiteAnswer answer = offsiteRead(dir.path(), base::OffsetTime{}, probe);
  EXPECT_EQ(answer.in, "");
  EXPECT_FALSE(answer.synced);
  EXPECT_EQ(answer.files, 0);
  ASSERT_TRUE(answer.why);
  EXPECT_EQ(answer.why->message(), provider.error().message());
}

TEST(WindowsOnlyOffsiteTest, AFolderOutsideEverySyncRootIsInNoClientsFolder) {
  testing::TempDir dir;
  base::Result<std::string> provider = internal::syncProvider(dir.path());
  ASSERT_FALSE(provider);
  // The refusal has to come from the service itself; this prefix would mean the call was never
  // bound.
  EXPECT_FALSE(provider.error().message().starts_with("cldapi.dll: "))
      << provider.error().message();
  dir.WriteFile("file", "x");
  base::Status synced = internal::inSync(dir.Path("file"));
  ASSERT_FALSE(synced);
  // An ordinary file has no placeholder, and that must not be mistaken for a file still waiting to
  // be uploaded.
  EXPECT_FALSE(synced.error().Is(internal::kErrNotUploaded));
}

}  // namespace
}  // namespace pelmor::host
