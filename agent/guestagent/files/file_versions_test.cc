/*
 * Checks the age rule on made-up versions and the two listings on a fake folder tree. Versions are
 * built from their ages before a fixed time and the dropped ones are turned back into ages, so the
 * cases read like the rule. Their order counts too, since the newest dropped version comes first.
 */
#include "agent/guestagent/files/file_versions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/rfc3339.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;

// The text must parse, since the result is dereferenced unchecked.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

std::vector<FileVersion> Aged(base::Time now, std::initializer_list<base::Duration> ages) {
  std::vector<FileVersion> versions;
  // One app for all of them, as versionRetention expects.
  for (base::Duration age : ages) versions.push_back({"notes", "", now - age});
  return versions;
}

std::vector<base::Duration> AgesOf(const std::vector<FileVersion>& versions, base::Time now) {
  std::vector<base::Duration> ages;
  for (const FileVersion& version : versions) ages.push_back(now - version.at);
  return ages;
}

TEST(VersionRetentionTest, AgeBuckets) {
  const base::Time now = At("2026-12-16T12:00:00Z");  // a Wednesday
  struct Case {
    std::string name;
    std::vector<FileVersion> versions;
    std::vector<base::Duration> dropped;
  };
  // The 240 h and 288 h versions fall on Sunday 6 and Friday 4 December, in one ISO week. Those of
  // the last case, on Thursday 10 and Wednesday 9 December, share a week too, but the first
  // competes by day and the second by week, so both stay.
  const std::vector<Case> cases = {
      {"all of the last day stay", Aged(now, {1h, 2h, 2h + 1s, 12h, 23h, 23h + 59min}), {}},
      {"two of one UTC day, two days old", Aged(now, {48h, 50h}), {50h}},
      {"one each of two UTC days", Aged(now, {36h, 37h}), {}},  // 00:00 and 23:00 the day before
      {"10 and 12 days old in one ISO week", Aged(now, {240h, 288h}), {288h}},
      {"exactly 30 days", Aged(now, {720h - 1s, 720h}), {720h}},
      {"day and week buckets apart", Aged(now, {6 * 24h, 7 * 24h + 1h}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgesOf(versionRetention(c.versions, now), now), c.dropped) << c.name;
  }
}

TEST(VersionRetentionTest, WeeksAcrossAYearEnd) {
  // 2021-01-03 is a Sunday of 2020-W53, as is 2020-12-28, and 2021-01-04 begins 2021-W01.
  const base::Time now = At("2021-01-20T12:00:00Z");
  // These are 23, 17 and 16 days old, so all compete by week. They are given oldest first, so the
  // right one is dropped only if the rule sorts them.
  const std::vector<FileVersion> versions = {{"a", "", At("2020-12-28T10:00:00Z")},
                                             {"a", "", At("2021-01-03T10:00:00Z")},
                                             {"a", "", At("2021-01-04T10:00:00Z")}};
  const std::vector<FileVersion> dropped = versionRetention(versions, now);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].at, At("2020-12-28T10:00:00Z"));
}

TEST(FileVersionsTest, ListingAndApps) {
  testing::FakeExecutor fake;
  fake.AddDir(std::string(kFilesTierRoot) + "/photos");
  // Neither this name, with its space, nor the dotted folder may show up as an app.
  fake.AddDir(std::string(kFilesTierRoot) + "/bad name");
  fake.AddDir(std::string(kFilesTierRoot) + "/.snapshots");
  const std::string dir = kFilesVersionsDir;
  // Only the first of these four is a version: the others fail on their ending, their trigger and
  // their form.
  fake.AddDir(dir + "/photos-clock-20261216T110000Z");
  fake.AddFile(dir + "/photos-clock-20261216T110000Z.json", "{}");
  fake.AddDir(dir + "/photos-uninstall-20261216T110000Z");
  fake.AddDir(dir + "/not-a-member");
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(filesApps(ctx, fake), ::testing::ElementsAre("photos"));
  // The time is the one written in the name, 20261216T110000Z.
  EXPECT_THAT(fileVersions(ctx, fake),
              ::testing::ElementsAre(FileVersion{"photos", dir + "/photos-clock-20261216T110000Z",
                                                 At("2026-12-16T11:00:00Z")}));
  EXPECT_EQ(filesVersionsDir(), dir);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
