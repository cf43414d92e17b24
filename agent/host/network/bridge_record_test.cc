/*
 * Checks the bridge record's exact form on disk and the three ways a read can go other than well:
 * no file, a broken file and an unreadable one. Each test has its own temporary folder.
 */
#include "agent/host/network/bridge_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/mkdir_all.h"
#include "base/rfc3339.h"
#include "testing/file_mode.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(BridgeRecordTest, WritesTheFiveOffloadKeysAtTheTopLevelAndReadsThemBack) {
  testing::TempDir dir;
  const std::string path = dir.Path("state/bridge.json");
  // rsc4 and rsc6 stay empty here, and the expected text below shows that empty ones are left out
  // of the file.
  BridgeRecord record;
  record.guid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  record.keyword = "*IPChecksumOffloadIPv4";
  record.value = "3";
  // The half second and the +01:00 offset must both survive, so the time may not be normalised to
  // UTC.
  record.built = *base::ParseRFC3339WithOffset("2026-12-26T10:11:12.5+01:00");
  ASSERT_TRUE(WriteBridgeRecord(path, record));

  EXPECT_EQ(
      dir.ReadFile("state/bridge.json"),
      R"({"guid":"{6B29FC40-CA47-1067-B31D-00DD010662DA}","keyword":"*IPChecksumOffloadIPv4",)"
      R"("value":"3","built":"2026-12-26T10:11:12.5+01:00","restarted":false})");
#ifndef _WIN32  // a Windows file has a protected access list, not mode bits
  EXPECT_EQ(testing::ModeOf(path) & 07777, 0600);
  EXPECT_EQ(testing::ModeOf(dir.Path("state")) & 07777, 0700);
#endif

  base::Result<BridgeRecordRead> read = ReadBridgeRecord(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->found);
  EXPECT_EQ(read->record, record);
}

TEST(BridgeRecordTest, MissingIsNoRecordAndNoError) {
  testing::TempDir dir;
  base::Result<BridgeRecordRead> read = ReadBridgeRecord(dir.Path("bridge.json"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->found);
  EXPECT_EQ(read->record, BridgeRecord{});
}

TEST(BridgeRecordTest, UnparsableNamesThePath) {
  testing::TempDir dir;
  // The JSON stops after a key, so the read succeeds and only the parsing fails.
  dir.WriteFile("bridge.json", "{\"guid\":");
  base::Result<BridgeRecordRead> read = ReadBridgeRecord(dir.Path("bridge.json"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("reading " + dir.Path("bridge.json") + ": "))
      << read.error().message();
}

TEST(BridgeRecordTest, UnreadableReturnsTheReadError) {
  testing::TempDir dir;
  // A folder in the file's place makes the read fail even for root, whom mode bits would not stop,
  // and with an error other than not found.
  ASSERT_TRUE(base::MkdirAll(dir.Path("bridge.json"), 0700));
  base::Result<BridgeRecordRead> read = ReadBridgeRecord(dir.Path("bridge.json"));
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().message().starts_with("reading ")) << read.error().message();
}

}  // namespace
}  // namespace pelmor::host
