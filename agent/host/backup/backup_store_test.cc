#include "agent/host/backup/backup_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

TEST(ServeBackupStoreTest, NothingIsServedWithoutBothAddresses) {
  testing::LogCapture log;
  for (auto [host, guest] : {std::pair{"", "10.0.0.2"}, std::pair{"127.0.0.1", ""}}) {
    // Returns at once, even under a context that never ends.
    ServeBackupStore(
        base::Context::Background(), [] { return std::string("/x"); }, {}, host, guest, "s",
        log.log());
  }
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
}

TEST(BackupStoreURLTest, CarriesTheSecretAndBracketsIPv6) {
  EXPECT_EQ(BackupStoreURL("10.1.2.1", "abc", false), "http://pelmor:abc@10.1.2.1:7791/");
  EXPECT_EQ(BackupStoreURL("10.1.2.1", "abc", true), "http://pelmor:abc@10.1.2.1:7791/candidate/");
  EXPECT_EQ(BackupStoreURL("fd00::1", "abc", false), "http://pelmor:abc@[fd00::1]:7791/");
  base::Result<std::string> first = MintBackupStoreSecret(), second = MintBackupStoreSecret();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace pelmor::host
