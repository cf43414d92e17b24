/*
 * Round-trips episodes through a real folder, comparing the stored JSON and mode, then loads
 * damaged text to see what survives.
 */
#include "agent/guestagent/deadman/episode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/rfc3339.h"
#include "testing/temp_dir.h"

namespace pelmor::deadman {
namespace {

TEST(FileStateTest, SavesWholeAndLoadsBack) {
  testing::TempDir dir;
  FileState state(dir.Path("deadman/episode.json"));
  // Neither the file nor its "deadman" folder exists yet, and loading still gives a usable value.
  EXPECT_EQ(state.Load(), Episode{});  // nothing yet
  const base::Time t = *base::ParseRFC3339("2026-12-26T10:00:00.5Z");
  ASSERT_TRUE(state.Save(Episode{2, {t, 0}, {t - std::chrono::hours(3), 0}}));
  EXPECT_EQ(
      dir.ReadFile("deadman/episode.json"),
      R"({"attempt":2,"last_reboot":"2026-12-26T10:00:00.5Z","since":"2026-12-26T07:00:00.5Z"})");
  EXPECT_EQ(state.Load().attempt, 2);
  EXPECT_EQ(state.Load().last_reboot.time, t);

  // Ending an episode overwrites the file with an empty record rather than removing it; the zero
  // times are written as year 1.
  ASSERT_TRUE(state.Save(Episode{}));
  EXPECT_EQ(dir.ReadFile("deadman/episode.json"),
            R"({"attempt":0,"last_reboot":"0001-01-01T00:00:00Z","since":"0001-01-01T00:00:00Z"})");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("deadman/episode.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(state.SaveLast(LastEpisode{{t, 0}, {t, 0}, 1}));
  // The finished episode goes to a sibling file, so saving it does not disturb the current one.
  EXPECT_EQ(state.LastPath(), dir.Path("deadman/last-episode.json"));
  EXPECT_EQ(dir.ReadFile("deadman/last-episode.json"),
            R"({"since":"2026-12-26T10:00:00.5Z","until":"2026-12-26T10:00:00.5Z","reboots":1})");
}

TEST(FileStateTest, BadTextLoadsWhatDecoded) {
  testing::TempDir dir;
  FileState state(dir.Path("episode.json"));
  dir.WriteFile("episode.json", "not json");
  EXPECT_EQ(state.Load(), Episode{});
  // The attempt stands before the bad time, so 3 is already decoded when the error comes.
  dir.WriteFile("episode.json", R"({"attempt":3,"since":"bad"})");
  EXPECT_EQ(state.Load().attempt, 3);
}

}  // namespace
}  // namespace pelmor::deadman
