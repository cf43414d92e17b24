/*
 * Runs offsiteCheck against a scripted probe and judges it by its log lines, its count of readings
 * and its in() and synced() values. A reading happens in a task of its own, so the tests tick in a
 * loop until the outcome shows, while the time handed to tick() is fixed by hand and moves only
 * where a retry is wanted. The files' modification times, set relative to the night's start,
 * decide which of them belong to the night.
 */
#include "agent/host/backup/backup_offsite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "base/rfc3339.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// The instant is 01:00 UTC; the expected log lines show 02:00:00 because the value carries its own
// offset of one hour.
const base::OffsetTime kNight = base::ParseRFC3339WithOffset("2026-12-20T02:00:00+01:00").value();

// Writes a file and then backdates it. The order matters, since writing sets the modification time
// to the present.
void touch(const testing::TempDir& tmp, const std::string& rel, base::Time mtime) {
  tmp.WriteFile(rel, "x");
  // last_write_time takes the file clock, whose epoch may differ from the system clock's, so the
  // time is converted and not just recast.
  const std::chrono::sys_time<std::chrono::nanoseconds> at(mtime.time_since_epoch());
  std::error_code ec;
  std::filesystem::last_write_time(tmp.Path(rel), std::chrono::file_clock::from_sys(at), ec);
  // A failed ASSERT leaves only this helper; the calling test goes on with the failure noted.
  ASSERT_FALSE(ec) << tmp.Path(rel) << ": " << ec.message();
}

// Newest first, as the record keeps its nights. The failed night a day later stands in front, so a
// check that took the first entry without looking at its error would read for the wrong night.
std::vector<dashboard::BackupRun> goodNight() {
  dashboard::BackupRun n;
  n.at = kNight;
  n.snapshot = "ab12cd34";
  dashboard::BackupRun failed;
  failed.at = base::OffsetTime{kNight.time + std::chrono::hours(24), 3600};
  failed.error = "the backup did not finish: x";
  return {failed, n};  // the newest good night is the older one
}

// The probe's functions capture this fixture and run on the reading's task, so `check` is declared
// last: it is destroyed first, while the members the probe reads still exist. `client` and
// `pending` have no lock, so a test changes them only while no reading is under way.
struct Offsite {
  Offsite()
      : check(OffsiteProbe{.provider = [this](const std::string&) -> base::Result<std::string> {
                             ++readings;
                             // Blocks the reading's task and not the tick that started it, which
                             // lets a test act in the middle of a reading.
                             if (hold) hold->wait();
                             if (client.empty()) return base::Fail(base::Error("unsupported"));
                             return client;
                           },
                           .in_sync = [this](const std::string& path) -> base::Status {
                             // Matching the path's end lets a test name one file without the
                             // temporary folder's path; no file here ends in the default "never".
                             if (path.ends_with(pending)) {
                               return base::Fail(base::Error("not uploaded yet"));
                             }
                             return {};
                           }}) {}

  // Ticks until `done` holds, for at most 10 s of real time.
  template <typename F>
  void tickUntil(const std::string& folder, base::Time now, F done,
                 const std::vector<dashboard::BackupRun>& nights = goodNight()) {
    // The wait runs on the real clock because the task does; `now` stays the same through the
    // loop, so no retry falls due by waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      check.tick(folder, nights, now, log.log());
      std::this_thread::yield();
    }
    ASSERT_TRUE(done());
  }

  std::string client;
  std::string pending = "never";
  std::optional<std::shared_future<void>> hold;
  std::atomic<int> readings{0};
  testing::LogCapture log;
  offsiteCheck check;
};

// With `client` empty the provider fails, and that answer is final for the night.
TEST(OffsiteCheck, NoClientsFolderIsReadOnceANight) {
  testing::TempDir tmp;
  Offsite t;
  const base::Time now = kNight.time + std::chrono::hours(1);
  t.tickUntil(tmp.path(), now, [&] { return !t.log.Lines().empty(); });
  EXPECT_EQ(t.log.Lines().at(0),
            "backup: off-site: " + tmp.path() + " is in no sync client's folder (unsupported)");
  // Four more ticks at 10, 20, 30 and 40 minutes, each late enough for a retry if one were still
  // wanted.
  for (int i = 1; i < 5; ++i)
    t.check.tick(tmp.path(), goodNight(), now + i * kOffsiteRetry, t.log.log());
  EXPECT_EQ(t.readings, 1);
  EXPECT_EQ(t.log.Lines().size(), 1u);
  EXPECT_TRUE(t.check.in().empty());
}

// Two files date from after the night's start and one from 30 hours before it, hence "1 of 2" and
// not "2 of 3" while new2 is pending.
TEST(OffsiteCheck, WaitingThenSyncedEachLoggedOnce) {
  testing::TempDir tmp;
  touch(tmp, "data/00/new1", kNight.time + std::chrono::minutes(5));
  touch(tmp, "data/01/new2", kNight.time + std::chrono::minutes(6));
  touch(tmp, "data/02/old", kNight.time - std::chrono::hours(30));
  Offsite t;
  t.client = "Nextcloud";
  t.pending = "new2";
  const base::Time now = kNight.time + std::chrono::hours(1);
  t.tickUntil(tmp.path(), now, [&] { return t.log.Lines().size() == 1; });
  EXPECT_EQ(t.log.Lines()[0],
            "backup: off-site: waiting for Nextcloud: 1 of 2 files of the night of 2026-12-20 "
            "02:00:00 uploaded (" +
                tmp.path() + "/data/01/new2: not uploaded yet)");
  EXPECT_EQ(t.check.in(), "Nextcloud");
  EXPECT_FALSE(t.check.synced());
  // Not before 10 minutes.
  t.check.tick(tmp.path(), goodNight(), now + kOffsiteRetry - std::chrono::seconds(1), t.log.log());
  // At 9 minutes 59 seconds the tick must not have begun a second reading.
  EXPECT_EQ(t.readings, 1);
  t.pending = "never";  // no reading runs now: the next one finds every file uploaded
  t.tickUntil(tmp.path(), now + kOffsiteRetry, [&] { return t.check.synced(); });
  EXPECT_EQ(t.log.Lines().size(), 2u);
  EXPECT_EQ(t.log.Lines()[1],
            "backup: off-site: Nextcloud has uploaded the night of 2026-12-20 02:00:00 (2 files)");
  // 100 minutes on, the retry time is long past, yet the finished night is not read again.
  t.check.tick(tmp.path(), goodNight(), now + 10 * kOffsiteRetry, t.log.log());
  EXPECT_EQ(t.readings, 2);  // done until the next good night
}

// The only file is an hour older than the night. Zero of zero must not pass for a complete upload,
// or a night that left nothing in the folder would show as safely off-site.
TEST(OffsiteCheck, NoFileOfTheNightReadsAsNotSynced) {
  testing::TempDir tmp;
  touch(tmp, "data/old", kNight.time - std::chrono::hours(1));
  Offsite t;
  t.client = "OneDrive";
  t.tickUntil(tmp.path(), kNight.time + std::chrono::hours(1),
              [&] { return !t.log.Lines().empty(); });
  EXPECT_EQ(t.log.Lines()[0],
            "backup: off-site: waiting for OneDrive: 0 of 0 files of the night of 2026-12-20 "
            "02:00:00 uploaded (no file of the night found)");
  EXPECT_FALSE(t.check.synced());
}

// The good night is the last entry, so pop_back leaves only the failed one; an empty history is
// tried as well.
TEST(OffsiteCheck, NoGoodNightNoReading) {
  testing::TempDir tmp;
  Offsite t;
  std::vector<dashboard::BackupRun> nights = goodNight();
  nights.pop_back();
  for (int i = 0; i < 3; ++i) t.check.tick(tmp.path(), nights, kNight.time, t.log.log());
  t.check.tick(tmp.path(), {}, kNight.time, t.log.log());
  EXPECT_EQ(t.readings, 0);
}

// The answer for the first folder arrives after the folder has changed, and must be dropped
// without a log line.
TEST(OffsiteCheck, AFolderChangedMidReadIgnoresTheAnswerAndReadsTheNewOne) {
  testing::TempDir a, b;
  Offsite t;
  std::promise<void> release;
  // Set before the first tick, since the reading looks at it from its own task. Once released the
  // shared future stays ready, so the second folder's reading passes the wait at once.
  t.hold = release.get_future().share();
  const base::Time now = kNight.time + std::chrono::hours(1);
  t.check.tick(a.path(), goodNight(), now, t.log.log());  // reading of a starts and waits
  t.check.tick(b.path(), goodNight(), now, t.log.log());  // the folder moves meanwhile
  release.set_value();
  t.tickUntil(b.path(), now, [&] { return !t.log.Lines().empty(); });
  ASSERT_EQ(t.log.Lines().size(), 1u);
  EXPECT_EQ(t.log.Lines()[0],
            "backup: off-site: " + b.path() + " is in no sync client's folder (unsupported)");
  // One reading for each folder: the dropped one counts too.
  EXPECT_EQ(t.readings, 2);
}

}  // namespace
}  // namespace pelmor::host
