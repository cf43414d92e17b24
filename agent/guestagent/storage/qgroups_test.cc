/*
 * Feeds the parser small hand-made listings and a full one, then checks the queries on the
 * resulting tree and the wording of failures. The quota mode lookup is tested here too, through a
 * fake executor that answers findmnt and holds the mode file.
 */
#include "agent/guestagent/storage/qgroups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestagent/storage/quota_mode.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;

// The input mixes both header lines, a repeated id, a line that ends after its fifth field and one
// with only three fields, "2/1 x 0", which is dropped. That leaves two groups.
TEST(QgroupsTest, ParsesGroupsAndSkipsTheHeader) {
  QgroupTree tree = parseQgroups(
      "Qgroupid    Referenced    Exclusive Max referenced Parent     Path \n"
      "--------    ----------    --------- -------------- ------     ---- \n"
      "0/256            16384        16384           none 1/5,1/6    app\n"
      "1/5               4096         4096          65536 -          <squota>\n"
      "1/5               8192         8192          65536 2/1\n"
      "2/1 x 0\n");
  ASSERT_EQ(tree.groups.size(), 2u);
  EXPECT_EQ(tree.groups["0/256"].limit, -1);
  EXPECT_THAT(tree.groups["0/256"].parents, ElementsAre("1/5", "1/6"));
  EXPECT_EQ(tree.groups["1/5"].referenced, 8192);  // the later line wins
  EXPECT_EQ(tree.groups["1/5"].limit, 65536);
  // The rows have four columns: the maximum, none or 65536 here, is not among them.
  EXPECT_THAT(tree.rows(), ElementsAre("0/256 16384 16384 1/5,1/6", "1/5 8192 8192 2/1"));
}

// `btrfs qgroup show -pr --raw` of btrfs-progs 6.2 over a volume with simple quotas, one app's
// data group under its parent with a limit; the Path column splits into several fields.
constexpr char kShown62[] =
    "Qgroupid          Referenced    Exclusive  Max referenced Parent            Path \n"
    "--------          ----------    ---------  -------------- ------            ---- \n"
    "0/5                    16384        16384            none -                 <toplevel>\n"
    "0/256                  53248        53248            none 1/1900390301583   data/abc\n"
    "0/257                  16384        16384            none 1/1900390301583   cache/abc\n"
    "0/258                   4096         4096            none -                 <stale>\n"
    "1/1900390301583        69632        69632         1000000 2/1099511627776   "
    "2/1099511627776<1 member qgroup >\n"
    "1/2999901929359         8192         8192            none "
    "2/2199023255552,2/1099511627776 <2 member qgroups>\n"
    "2/1099511627776        77824        77824            none -                 <0 member "
    "qgroups>\n"
    "2/2199023255552         8192         8192        50000000 -                 <0 member "
    "qgroups>\n"
    "\n"
    "1/7 12 12\n";

TEST(QgroupsTest, ParsesTheOutputOfBtrfsProgs62) {
  QgroupTree tree = parseQgroups(kShown62);
  // Eight lines have a leading digit and at least five fields. The blank line and "1/7 12 12" are
  // skipped without ending the parse.
  ASSERT_EQ(tree.groups.size(), 8u);
  const Qgroup& data = tree.groups["1/1900390301583"];
  EXPECT_EQ(data.referenced, 69632);
  EXPECT_EQ(data.limit, 1000000);
  EXPECT_THAT(data.parents, ElementsAre("2/1099511627776"));
  EXPECT_EQ(data.row, "1/1900390301583 69632 69632 2/1099511627776");
  // Two parents in one field, kept in the order printed. The Path text after them, "<2 member
  // qgroups>", must not leak into the list.
  EXPECT_THAT(tree.groups["1/2999901929359"].parents,
              ElementsAre("2/2199023255552", "2/1099511627776"));
  EXPECT_TRUE(tree.groups["2/1099511627776"].parents.empty());
  EXPECT_EQ(tree.groups["2/1099511627776"].limit, -1);
  EXPECT_EQ(tree.groups["0/258"].row, "0/258 4096 4096 -");
  // Groups without a parent: 0/5, 0/258 and the two tier parents.
  EXPECT_EQ(tree.charged(), 16384 + 4096 + 77824 + 8192);

  EXPECT_TRUE(tree.holds("2/1099511627776", "1/1900390301583"));
  EXPECT_TRUE(tree.holds("2/1099511627776", "1/2999901929359"));
  // Both groups exist, but this one lists only 2/1099511627776, so being in the tree is not
  // enough.
  EXPECT_FALSE(tree.holds("2/2199023255552", "1/1900390301583"));
  // A parent listed by the group but missing from the tree does not hold it.
  QgroupTree orphan = parseQgroups("1/9 0 0 none 2/9\n");
  EXPECT_FALSE(orphan.holds("2/9", "1/9"));
  // Here neither id is in the tree, and the answer is still a plain false.
  EXPECT_FALSE(orphan.holds("2/9", "1/8"));
}

// The message joins the command, its exit status and its output, without the output's last
// newline.
TEST(QgroupsTest, ReadFailuresAreWorded) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
      .Output("ERROR: can't list qgroups: quotas not enabled\n")
      .ExitCode(1);
  auto tree = readQgroups(base::Context::Background(), fake);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(),
            "btrfs qgroup show: exit status 1: ERROR: can't list qgroups: quotas not enabled");
}

TEST(QuotaModeTest, ReadsTheModeFileOfTheVolumesUuid) {
  const std::vector<std::string> kFindmnt = {"findmnt", "-no", "UUID", "/var/lib/pelmor"};
  testing::FakeExecutor fake;
  fake.AddFile("/sys/fs/btrfs/0b1c/qgroups/mode", "squota\n");
  // The blank before the uuid and the newline after it are both cut before the path is built.
  fake.runner.Expect(kFindmnt).Output(" 0b1c\n");
  EXPECT_EQ(quotaMode(base::Context::Background(), fake).value_or("?"), "squota");

  // Outputs that must not become part of a path. "../../etc" would turn
  // /sys/fs/btrfs/<uuid>/qgroups/mode into /sys/etc/qgroups/mode; a line break inside, a bare ".."
  // and a blank answer are refused as well. The first case is a failed command, whose message ends
  // in ": " because there is no output to add.
  struct Case {
    std::string output;
    int exit;
    std::string error;
  } cases[] = {
      {"", 1, "findmnt /var/lib/pelmor: exit status 1: "},
      {"\n", 0, R"(findmnt /var/lib/pelmor gave no filesystem uuid: "\n")"},
      {"../../etc\n", 0, R"(findmnt /var/lib/pelmor gave no filesystem uuid: "../../etc\n")"},
      {"a\nb\n", 0, R"(findmnt /var/lib/pelmor gave no filesystem uuid: "a\nb\n")"},
      {"..", 0, R"(findmnt /var/lib/pelmor gave no filesystem uuid: "..")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // This fake holds no files, so a uuid let through would end in a read error with other words
    // than the ones expected.
    testing::FakeExecutor refused;
    refused.runner.Expect(kFindmnt).Output(c.output).ExitCode(c.exit);
    auto mode = quotaMode(base::Context::Background(), refused);
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error().message(), c.error);
  }
  // A mode file that is not there fails with its read error.
  testing::FakeExecutor missing;
  missing.runner.Expect(kFindmnt).Output("0b1c\n");
  auto mode = quotaMode(base::Context::Background(), missing);
  ASSERT_FALSE(mode);
  // The error still answers IsNotExist, so a caller can tell a missing mode file from other
  // failures without matching text.
  EXPECT_TRUE(mode.error().IsNotExist());
}

}  // namespace
}  // namespace pelmor::guestagent::internal
