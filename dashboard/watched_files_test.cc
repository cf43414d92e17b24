/*
 * Checks that a WatchedFiles shows every change at the very next read and parses nothing twice
 * while a file stays as it is. Each test reads a path first, so that an entry and its watches
 * exist, then changes the file on disk and reads again. No waiting is needed in between, because
 * the kernel queues the notice within the call that makes the change. Missing files, missing
 * folders and symbolic links are covered, since each is watched in another place than a plain
 * file.
 */
#include "dashboard/watched_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "dashboard/zone.h"
#include "testing/temp_dir.h"

namespace pelmor::dashboard {
namespace {

// A failed read comes back as text starting with "error: ", so a comparison that fails prints the
// reason.
std::string TextOf(WatchedFiles& files, const std::string& path) {
  std::shared_ptr<const WatchedFiles::Text> text = files.Read(path);
  return *text ? **text : "error: " + text->error().message();
}

// Writes in place, without the rename the state files use.
void Overwrite(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the bytes are on the file
  // before the caller reads.
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(WatchedFilesTest, AnUnchangedFileIsParsedOnceAndEveryChangeShowsAtTheNextRead) {
  testing::TempDir dir;
  const std::string file = dir.Path("a/b/record.json");
  const std::string link = dir.Path("link");
  // The link dangles at first: its target and the folders a and a/b do not exist yet.
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  WatchedFiles files;
  int parses = 0;
  auto parsed = [&](const std::string& path) {
    // This is one lambda type for both paths, yet each path has its own entry and so its own kept
    // result.
    return *files.Parsed(path, [&](const WatchedFiles::Text& text) {
      ++parses;
      return text ? *text : std::string("missing");
    });
  };
  // Missing with its folders, then each way a file comes to change.
  EXPECT_EQ(parsed(file), "missing");
  EXPECT_EQ(parsed(link), "missing");
  const struct {
    std::string what;
    // Returns void because ASSERT_EQ needs that; a failed one leaves only the lambda, and the loop
    // goes on to its checks.
    std::function<void()> change;
    std::string text;
  } steps[] = {
      {"created with its folders", [&] { dir.WriteFile("a/b/record.json", "one"); }, "one"},
      {"written in place", [&] { Overwrite(file, "two"); }, "two"},
      {"replaced by a rename",
       [&] {
         // The .tmp name matches no watch. It is the rename onto record.json that drops the
         // entries.
         dir.WriteFile("a/b/record.json.tmp", "three");
         ASSERT_EQ(std::rename((file + ".tmp").c_str(), file.c_str()), 0);
       },
       "three"},
      {"removed", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, "missing"},
      {"its folder removed and made again",
       [&] {
         // Removing the folder ends its watch, and that notice names no file, so it has to drop
         // every entry watched through the folder. Otherwise the new folder of the same name would
         // go unseen.
         ASSERT_EQ(::rmdir(dir.Path("a/b").c_str()), 0);
         dir.WriteFile("a/b/record.json", "four");
       },
       "four"},
  };
  for (const auto& step : steps) {
    const int before = parses;
    step.change();
    EXPECT_EQ(parsed(file), step.text) << step.what;
    EXPECT_EQ(parsed(link), step.text) << step.what << ", through the link";
    // One parse for the file's entry and one for the link's: the two reads before the loop make 2,
    // the first step brings it to 4, and the fifth to 12.
    EXPECT_EQ(parses, before + 2) << step.what;
    // Unchanged since: read from memory.
    EXPECT_EQ(parsed(file), step.text) << step.what;
    EXPECT_EQ(parsed(link), step.text) << step.what;
    EXPECT_EQ(parses, before + 2) << step.what;
  }
  EXPECT_EQ(TextOf(files, file), "four");
}

TEST(WatchedFilesTest, ALinkPointedElsewhereShowsTheNewTarget) {
  testing::TempDir dir;
  dir.WriteFile("zones/one", "first");
  dir.WriteFile("zones/two", "second");
  const std::string link = dir.Path("localtime");
  ASSERT_EQ(::symlink(dir.Path("zones/one").c_str(), link.c_str()), 0);
  WatchedFiles files;
  EXPECT_EQ(TextOf(files, link), "first");
  // As the system's tools do it: a new link renamed over the old one.
  ASSERT_EQ(::symlink(dir.Path("zones/two").c_str(), dir.Path("localtime.new").c_str()), 0);
  ASSERT_EQ(std::rename(dir.Path("localtime.new").c_str(), link.c_str()), 0);
  EXPECT_EQ(TextOf(files, link), "second");
  // Shows that the watches moved along with the link: zones/two was not watched until the link was
  // read again.
  Overwrite(dir.Path("zones/two"), "second, updated");
  EXPECT_EQ(TextOf(files, link), "second, updated");
}

// Only the times change between the two stamps, not the bytes, so this rests on attribute changes
// being watched too. The missing file is remembered as having no time, until its creation drops
// that entry.
TEST(WatchedFilesTest, ModTimeFollowsATouchAndTheFilesEnd) {
  testing::TempDir dir;
  const std::string stamp = dir.Path("stamp");
  WatchedFiles files;
  EXPECT_FALSE(files.ModTime(stamp));
  dir.WriteFile("stamp", "");
  // The first is the access time, the second the modification time, which is the one expected
  // back.
  const timespec times[2] = {{1000, 0}, {2000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stamp.c_str(), times, 0), 0);
  EXPECT_EQ(files.ModTime(stamp),
            base::Time(std::chrono::seconds(2000) + std::chrono::nanoseconds(500)));
  const timespec later[2] = {{1000, 0}, {3000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stamp.c_str(), later, 0), 0);
  EXPECT_EQ(files.ModTime(stamp), base::Time(std::chrono::seconds(3000)));
  ASSERT_EQ(::unlink(stamp.c_str()), 0);
  EXPECT_FALSE(files.ModTime(stamp));
}

// The moment is 23:30 UTC on 8 March: 19:30 the same day in New York, already on summer time, but
// 00:30 on 9 March in Berlin. The day alone therefore tells which zone was used.
TEST(WatchedFilesTest, AChangedZoneShowsOnTheNextPage) {
  testing::TempDir dir;
  const std::string link = dir.Path("localtime");
  const base::Time t = base::Time(std::chrono::seconds(1773012600));  // 2026-03-08T23:30:00Z
  WatchedFiles files;
  EXPECT_EQ(Zone(files, link).name(), "UTC");
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/America/New_York", link.c_str()), 0);
  EXPECT_EQ(DayWords(t, Zone(files, link)), "8 Mar 2026");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Europe/Berlin", link.c_str()), 0);
  EXPECT_EQ(DayWords(t, Zone(files, link)), "9 Mar 2026");
  EXPECT_EQ(Zone(files, link).name(), "Local");
}

}  // namespace
}  // namespace pelmor::dashboard
