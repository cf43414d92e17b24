/*
 * Checks the size wording and the progress estimate against real files in a temporary folder. The
 * fixture points the three paths into that folder, and its helpers write a pull record, a layer
 * index and unit folders for an app called photos. Each test then calls PullProgress and compares
 * the view it returns with sums small enough to do by hand.
 */
#include "dashboard/pull_progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/rfc3339.h"
#include "shared/dashboard/records.h"
#include "testing/temp_dir.h"

namespace pelmor::dashboard {
namespace {

// The cases sit on both sides of each change of unit. Rounding comes after the unit is chosen,
// which is why 999,999 bytes read as "1000 kB" while one byte more reads as "1 MB".
TEST(Gb, TheUnitTheSizeCallsFor) {
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 kB"},
      {499, "0 kB"},
      {1'500'000, "2 MB"},
      {999'999, "1000 kB"},
      {1'000'000, "1 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.00 GB"},
      {1'234'567'890, "1.23 GB"},
      {12'345'678'901, "12.35 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Gb(c.bytes), c.want) << c.bytes;
}

class PullProgressTest : public ::testing::Test {
 protected:
  PullProgressTest() {
    paths.records = dir.Path("records");
    paths.layers = dir.Path("layers.json");
    paths.tmp = dir.Path("tmp");
    std::filesystem::create_directories(paths.records);
    std::filesystem::create_directories(paths.tmp);
  }
  void Record(int64_t size) {
    Pull pull;
    pull.app = "photos";
    pull.size = size;
    // This instant is the dividing line for the layer times written by Layers.
    pull.started = *base::ParseRFC3339("2026-03-09T12:00:00Z");
    dir.WriteFile("records/pull-photos.json", *base::EncodeJson(pull));
  }
  // One layer finished before the pull started (not counted), one after.
  void Layers(int64_t after) {
    // The first layer is one second too early. The second carries the very instant of the start,
    // so it is counted only while the comparison includes equality.
    dir.WriteFile("layers.json",
                  R"([{"id":"a","compressed-size":5000,"created":"2026-03-09T11:59:59Z"},)"
                  R"({"id":"b","compressed-size":)" +
                      std::to_string(after) + R"(,"created":"2026-03-09T12:00:00Z"}])");
  }
  // `bytes` in a file deep in the pull unit's private folder, and more in another app's.
  void InFlight(int64_t bytes) {
    const std::string unit = "tmp/systemd-private-0f1e-pelmor-photos-0-image.service-Xy12/tmp/d";
    std::filesystem::create_directories(dir.Path(unit));
    dir.WriteFile(unit + "/blob", std::string(static_cast<size_t>(bytes), 'x'));
    // The name differs from photos by one character before the hyphen; if the pattern let it
    // through, its 777 bytes would show up in the sums.
    const std::string other = "tmp/systemd-private-0f1e-pelmor-photos2-0-image.service-Xy12";
    std::filesystem::create_directories(dir.Path(other));
    dir.WriteFile(other + "/blob", std::string(777, 'x'));
  }

  testing::TempDir dir;
  PullPaths paths;
};

// The record is in turn absent, of size zero and unparseable, and each state gives no progress
// rather than a view of zeros.
TEST_F(PullProgressTest, NoRecordOrNoSizeGivesNone) {
  EXPECT_FALSE(PullProgress(paths, "photos"));
  Record(0);
  EXPECT_FALSE(PullProgress(paths, "photos"));
  dir.WriteFile("records/pull-photos.json", "{not json");
  EXPECT_FALSE(PullProgress(paths, "photos"));
}

TEST_F(PullProgressTest, FinishedLayersAndBytesInFlightMakeTheShare) {
  struct Case {
    int64_t finished, in_flight;
    int64_t percent;
    bool received;
    int64_t done;
  } cases[] = {
      {600, 380, 98, false, 980},  // exactly 98
      {600, 390, 99, true, 990},   // 99 is received
      {900, 300, 99, true, 1000},  // past the size (other images' layers): capped
      {0, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Blobs from the case before would otherwise be counted again, most visibly in the last case,
    // which expects nothing in flight.
    std::filesystem::remove_all(paths.tmp);
    std::filesystem::create_directories(paths.tmp);
    Record(1000);
    Layers(c.finished);
    if (c.in_flight > 0) InFlight(c.in_flight);
    std::optional<ProgressView> p = PullProgress(paths, "photos");
    ASSERT_TRUE(p);
    // The sums are exact to the byte, so the folders around a blob must add nothing of their own:
    // 600 + 380 gives 980.
    EXPECT_EQ(p->done, c.done) << c.finished << "+" << c.in_flight;
    EXPECT_EQ(p->total, 1000);
    EXPECT_EQ(p->percent, c.percent);
    EXPECT_EQ(p->received, c.received);
    EXPECT_EQ(p->total_gb, "1 kB");
  }
}

// A broken index lowers the estimate but does not suppress it: 0 finished plus 250 in flight is 25
// percent of 1000.
TEST_F(PullProgressTest, AnUnreadableIndexCountsNothingFinished) {
  Record(1000);
  dir.WriteFile("layers.json", "not an index");
  InFlight(250);
  std::optional<ProgressView> p = PullProgress(paths, "photos");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->done, 250);
  EXPECT_EQ(p->percent, 25);
}

}  // namespace
}  // namespace pelmor::dashboard
