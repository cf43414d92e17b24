/*
 * Checks the arithmetic of the files tier's room against hand-worked figures, then the step that
 * measures the volume and sets the limits, run on a fake executor. Small builders write the text
 * the two btrfs commands print, so one set of rows can feed both the pure functions and the whole
 * step. The expected limits are worked out again here from the inputs and the figures. The other
 * tests hold the edges: sizes around a threshold, a tier over its cap, text that does not parse, a
 * missing group and a failed read.
 */
#include "agent/guestagent/files/files_room.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/guestagent/apps/area_group.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

const std::string kData = parentQgroup(kDataTierGroup);
const std::string kFiles = parentQgroup(kFilesTierGroup);

// Follows the command's layout, with lines such as the data ratio that the parser has to pass over
// to find its three figures.
std::string Usage(int64_t size, int64_t used, std::string_view ratio) {
  return "Overall:\n    Device size:\t\t" + std::to_string(size) +
         "\n    Device allocated:\t\t1\n" + "    Used:\t\t" + std::to_string(used) +
         "\n    Free (estimated):\t\t1\n" + "    Data ratio:\t\t1.00\n    Metadata ratio:\t\t" +
         std::string(ratio) + "\n";
}

// The columns are id, referenced, exclusive, limit and parents. Exclusive is fixed at 0; "none"
// means no limit and "-" no parent.
std::string Row(std::string_view id, int64_t referenced, std::string_view limit,
                std::string_view parents) {
  return std::string(id) + " " + std::to_string(referenced) + " 0 " + std::string(limit) + " " +
         std::string(parents) + "\n";
}

QgroupTree TreeOf(std::string_view text) { return parseQgroups(text); }

TEST(RoomFiguresTest, TheWorkedExample) {
  // 1/7 is an app group under the files parent and 1/8 one under the data parent. None has a limit
  // yet, so a limit the step works out counts as changed.
  const std::string rows =
      Row(kData, 20'000'000'000, "none", "-") + Row(kFiles, 5'000'000'000, "none", "-") +
      Row("1/7", 2'000'000'000, "none", kFiles) + Row("1/8", 20'000'000'000, "none", kData);
  const RoomFigures f = roomFigures(
      {.size = 100'000'000'000, .used = 25'000'000'000, .metadata_ratio = 2.0}, TreeOf(rows));
  EXPECT_EQ(f.volume, 100'000'000'000);
  // The base of 1 GiB is doubled by the metadata ratio of 2. Nothing is added to it, as the 25 GB
  // used are exactly 20 GB of data plus 5 GB of files.
  EXPECT_EQ(f.slack, 2 * (int64_t{1} << 30));
  EXPECT_EQ(f.files_used, 5'000'000'000);
  EXPECT_EQ(f.data_used, 20'000'000'000);
  // 100 GB less 20 GB, 4 GB and the slack of 2^31 bytes gives 73,852,516,352. The target is a
  // twentieth of that, 3,692,625,817, and the free room is 68,852,516,352.
  EXPECT_EQ(f.files_cap, 100'000'000'000 - 20'000'000'000 - 4'000'000'000 - (int64_t{1} << 31));
  EXPECT_EQ(f.target, f.files_cap / 20);
  EXPECT_EQ(f.files_free, f.files_cap - 5'000'000'000);

  testing::FakeExecutor fake;
  fake.runner.Expect({"btrfs", "filesystem", "usage", "-b", "/var/lib/pelmor"})
      .Output(Usage(100'000'000'000, 25'000'000'000, "2.00"));
  fake.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
      .Output("qgroupid rfer excl max_rfer parent\n-------- ---- ---- -------- ------\n" + rows);
  // Times(0) does not forbid these calls: three of them are expected below.
  fake.runner.ExpectPrefix({"btrfs", "qgroup", "limit"}).Times(0);
  const base::Context ctx = base::Context::Background();
  RoomResult room = roomStep(ctx, fake, MakeRunChecked(ctx, fake), base::Time{}, {}, {});
  EXPECT_EQ(room.figures.files_cap, f.files_cap);
  EXPECT_TRUE(room.shed.empty());
  EXPECT_FALSE(room.is_short);
  EXPECT_TRUE(room.errors.empty());
  // The tier's free room plus what 1/7 already references, 70,852,516,352. A hundredth of the cap
  // is less than a tenth of this, so the hundredth is held back.
  const int64_t x = f.files_free + 2'000'000'000;
  // The same for 1/8 on the data side: its own 20 GB are added back, which gives 92,852,516,352,
  // and 1 GB is less than a tenth of it.
  const int64_t data_x =
      100'000'000'000 - f.slack - 20'000'000'000 - 5'000'000'000 + 20'000'000'000;
  auto limit = [](int64_t bytes, const std::string& id) {
    return std::vector<std::string>{"btrfs", "qgroup",         "limit", std::to_string(bytes),
                                    id,      "/var/lib/pelmor"};
  };
  const std::vector<std::vector<std::string>> commands = fake.runner.Commands();
  // The first two commands are the reads. Whatever follows must be one of three limits, in any
  // order; the data parent gets none.
  std::vector<std::vector<std::string>> limits(commands.begin() + 2, commands.end());
  EXPECT_THAT(limits,
              UnorderedElementsAre(limit(f.files_cap, kFiles), limit(x - f.files_cap / 100, "1/7"),
                                   limit(data_x - 1'000'000'000, "1/8")));
}

TEST(RoomFiguresTest, SlackBaseAndNegativeFreeRoom) {
  const int64_t fifty = int64_t{50} << 30;
  const QgroupTree tree = TreeOf(Row(kFiles, 0, "none", "-"));
  // At exactly 50 GiB the base is 256 MiB; one byte more raises it to 1 GiB.
  EXPECT_EQ(roomFigures({fifty, 0, 1.0}, tree).slack, 256 << 20);
  EXPECT_EQ(roomFigures({fifty + 1, 0, 1.0}, tree).slack, int64_t{1} << 30);
  // Unaccounted use counts into the slack; the tier above its cap has negative free room.
  const RoomFigures over = roomFigures({10'000'000'000, 9'500'000'000, 1.0},
                                       TreeOf(Row(kFiles, 9'000'000'000, "none", "-")));
  // 9.5 GB used less 9 GB of files leaves 500,000,000 bytes that no group accounts for, so the
  // slack is 768,435,456.
  EXPECT_EQ(over.slack, 256 * (1 << 20) + 500'000'000);
  EXPECT_LT(over.files_free, 0);
  EXPECT_EQ(over.files_free, over.files_cap - 9'000'000'000);
}

TEST(RoomFiguresTest, AppLimitHoldsBackTheSmallerPart) {
  // A tenth of x against the reserve: whichever holds back less wins; never below zero.
  EXPECT_EQ(appLimit(900, 50, 100), 950);
  // x is free room plus referenced, 1000 here, and its tenth is 100: a reserve of 50 gives 950,
  // while one of 500 yields to the tenth.
  EXPECT_EQ(appLimit(900, 500, 100), 900);
  // x is -900 here, which ends as a limit of 0.
  EXPECT_EQ(appLimit(-1000, 50, 100), 0);
}

TEST(VolumeUsageTest, ParseErrorsAndMissingFigures) {
  // Both bad lines are reported, in the order of the text; the good figure between them does not
  // save the result.
  auto bad = parseVolumeUsage("Device size: x\nUsed: 12\nMetadata ratio: y\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "btrfs filesystem usage: strconv.ParseInt: parsing \"x\": invalid syntax\n"
            "strconv.ParseFloat: parsing \"y\": invalid syntax");
  // A used figure of 0 counts as missing, though all three lines parse.
  auto none = parseVolumeUsage("Device size: 10\nUsed: 0\nMetadata ratio: 1.00\n");
  EXPECT_EQ(none.error().message(), "btrfs filesystem usage names no size, used or metadata ratio");
  auto good = parseVolumeUsage(Usage(10, 5, "2.00"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size, 10);
  EXPECT_EQ(good->used, 5);
  EXPECT_EQ(good->metadata_ratio, 2.0);
}

TEST(RoomStepTest, NoFilesParentGroupGivesNoFiguresAndNoError) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"btrfs", "filesystem", "usage", "-b", "/var/lib/pelmor"})
      .Output(Usage(100, 50, "1.00"));
  fake.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
      .Output(Row(kData, 10, "none", "-"));
  const base::Context ctx = base::Context::Background();
  RoomResult room = roomStep(ctx, fake, MakeRunChecked(ctx, fake), base::Time{}, {}, {});
  // Even the volume stays 0, although the usage read gave 100.
  EXPECT_EQ(room.figures.volume, 0);
  EXPECT_TRUE(room.errors.empty());
  EXPECT_EQ(fake.runner.Commands().size(), 2u);
}

TEST(RoomStepTest, AFailedUsageReadEndsTheStep) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"btrfs", "filesystem", "usage", "-b", "/var/lib/pelmor"})
      .Output("ERROR: not a btrfs filesystem\n")
      .ExitCode(1);
  const base::Context ctx = base::Context::Background();
  RoomResult room = roomStep(ctx, fake, MakeRunChecked(ctx, fake), base::Time{}, {}, {});
  EXPECT_THAT(room.errors, ::testing::ElementsAre(
                               "read the volume's usage: btrfs filesystem usage: exit status 1: "
                               "ERROR: not a btrfs filesystem"));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
