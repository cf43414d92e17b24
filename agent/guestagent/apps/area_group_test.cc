/*
 * Checks the group ids, the path rules and the command sequence of areaGroup against scripted
 * btrfs output. The listings are put together from the constants below, so each test chooses what
 * the first read finds and what the second read finds after the steps. Commands() and Verify()
 * then show which commands were run.
 */
#include "agent/guestagent/apps/area_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;

// The full argv of the tree read, compared word for word; areaGroup runs it once when the group is
// in place and twice when steps were needed.
const std::vector<std::string> kShow = {"btrfs", "qgroup", "show",
                                        "-pr",   "--raw",  "/var/lib/pelmor"};
// A listing with only the volume's own group, which stands for the state before any app area was
// made.
constexpr char kHeader[] =
    "Qgroupid          Referenced    Exclusive  Max referenced Parent            Path \n"
    "--------          ----------    ---------  -------------- ------            ---- \n"
    "0/5                        0            0            none -                 <toplevel>\n";
// The data tier's parent, 1 * 2^40, with no parent of its own.
constexpr char kParentLine[] =
    "2/1099511627776            0            0            none -                 <0 member "
    "qgroups>\n";
// The data group of app "abc" with "-" in the Parent column: it exists but hangs under nothing.
constexpr char kOrphanGroup[] =
    "1/1900390301583            0            0            none -                 <0 member "
    "qgroups>\n";
// The same group with its Parent column filled in, the one form that lets areaGroup return it.
constexpr char kPlacedGroup[] =
    "1/1900390301583            0            0            none 2/1099511627776   "
    "2/1099511627776<1 member qgroup >\n";

// Puts the volume path last, as each changing step does, so the tests spell out only the qgroup
// arguments.
std::vector<std::string> Btrfs(std::vector<std::string> qgroup_args) {
  std::vector<std::string> argv{"btrfs", "qgroup"};
  argv.insert(argv.end(), qgroup_args.begin(), qgroup_args.end());
  argv.push_back("/var/lib/pelmor");
  return argv;
}

// The digest of "abc" begins with bytes worth 800878673807. Added to 2^40 that is 1900390301583,
// and added to 2^41 it is 2999901929359, so one app has a distinct group for each tier number.
TEST(AreaGroupTest, GroupIdsOfAnApp) {
  struct Case {
    int tier;
    std::string app;
    std::string group;
    std::string parent;
  } cases[] = {
      {kDataTierGroup, "abc", "1/1900390301583", "2/1099511627776"},
      {kFilesTierGroup, "abc", "1/2999901929359", "2/2199023255552"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appQgroup(c.tier, c.app), c.group);
    EXPECT_EQ(parentQgroup(c.tier), c.parent);
  }
}

// The accepted rows show that a trailing slash, a doubled slash and "x/.." are cleaned away before
// the comparison. The refused rows have no app after cleaning, an unknown tier, a level too many,
// or no leading volume path.
TEST(AreaGroupTest, AreaOfAPath) {
  struct Case {
    std::string path;
    int tier;  // 0: refused
    std::string app;
  } cases[] = {
      {"/var/lib/pelmor/files/photos/", 2, "photos"},
      {"/var/lib/pelmor/data/photos", 1, "photos"},
      {"/var/lib/pelmor/cache//photos", 1, "photos"},
      {"/var/lib/pelmor/unversioned/x/../photos", 1, "photos"},
      {"/var/lib/pelmor/data", 0, ""},
      {"/var/lib/pelmor/data/", 0, ""},
      {"/var/lib/pelmor/backup/photos", 0, ""},
      {"/var/lib/pelmor/data/photos/config", 0, ""},
      {"/var/lib/pelmor/data/..", 0, ""},
      {"data/photos", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto place = areaOf(c.path);
    if (c.tier == 0) {
      ASSERT_FALSE(place);
      // The message quotes the path as the caller gave it, not its cleaned form.
      EXPECT_EQ(place.error().message(), c.path + " is not an app's area on the volume");
      continue;
    }
    ASSERT_TRUE(place) << place.error().message();
    EXPECT_EQ(place->tier_number, c.tier);
    EXPECT_EQ(place->app, c.app);
  }
}

TEST(AreaGroupTest, AGroupInPlaceCostsOneShow) {
  testing::FakeExecutor fake;
  fake.runner.Expect(kShow).Output(std::string(kHeader) + kPlacedGroup + kParentLine);
  // A cache path yields the data group, because both tiers share one tier number.
  auto group = areaGroup(base::Context::Background(), fake, "/var/lib/pelmor/cache/abc");
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_EQ(*group, "1/1900390301583");
  // The exact list proves that no create or assign followed the read.
  EXPECT_THAT(fake.runner.Commands(), ElementsAre(kShow));
}

TEST(AreaGroupTest, AGroupWithoutItsParentIsOnlyAssigned) {
  testing::FakeExecutor fake;
  // Both groups exist and only the link between them is missing, so the script holds just an
  // assign between the two reads.
  fake.runner.Expect(kShow).Output(std::string(kHeader) + kOrphanGroup + kParentLine);
  fake.runner.Expect(Btrfs({"assign", "1/1900390301583", "2/1099511627776"}));
  fake.runner.Expect(kShow).Output(std::string(kHeader) + kPlacedGroup + kParentLine);
  auto group = areaGroup(base::Context::Background(), fake, "/var/lib/pelmor/data/abc");
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
}

TEST(AreaGroupTest, AFirstUseMakesBothAndALostRaceDoesNoHarm) {
  testing::FakeExecutor fake;
  // Neither group is in the first listing, so both creates are due, the parent's before the app's.
  fake.runner.Expect(kShow).Output(kHeader);
  // Another caller made the parent first.
  fake.runner.Expect(Btrfs({"create", "2/1099511627776"}))
      .Output("ERROR: unable to create quota group: File exists\n")
      .ExitCode(1);
  fake.runner.Expect(Btrfs({"create", "1/1900390301583"}));
  fake.runner.Expect(Btrfs({"assign", "1/1900390301583", "2/1099511627776"}));
  // The second listing shows the group in place, and that outweighs the create that failed with
  // "File exists".
  fake.runner.Expect(kShow).Output(std::string(kHeader) + kPlacedGroup + kParentLine);
  auto group = areaGroup(base::Context::Background(), fake, "/var/lib/pelmor/data/abc");
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
}

TEST(AreaGroupTest, AGroupLeftOutsideItsParentFails) {
  // Common start of both errors. The files tier has number 2, hence the 2^41 in the parent's id.
  const std::string prefix =
      "/var/lib/pelmor/files/abc is not in 1/2999901929359 under 2/2199023255552 after making it: ";
  {
    testing::FakeExecutor fake;
    // Both reads return the same listing, so nothing the steps do appears to take effect.
    fake.runner.Expect(kShow).Output(kHeader).Times(2);
    // This create succeeds, so the error below lists only the two steps that failed, in the order
    // they ran and each on its own line.
    fake.runner.Expect(Btrfs({"create", "2/2199023255552"}));
    fake.runner.Expect(Btrfs({"create", "1/2999901929359"}))
        .Output("ERROR: unable to create quota group: Invalid argument\n")
        .ExitCode(1);
    fake.runner.Expect(Btrfs({"assign", "1/2999901929359", "2/2199023255552"}))
        .Output("ERROR: unable to assign quota group: No such file or directory\n")
        .ExitCode(1);
    auto group = areaGroup(base::Context::Background(), fake, "/var/lib/pelmor/files/abc");
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().message(),
              prefix +
                  "btrfs qgroup create 1/2999901929359: exit status 1: ERROR: unable to create "
                  "quota group: Invalid argument\n"
                  "btrfs qgroup assign 1/2999901929359 2/2199023255552: exit status 1: ERROR: "
                  "unable to assign quota group: No such file or directory");
  }
  {
    // Every step said yes and the tree still disagrees.
    testing::FakeExecutor fake;
    fake.runner.Expect(kShow).Output(kHeader).Times(2);
    // Three steps run here: two creates and the assign. With no failure recorded, the error has to
    // say so itself instead of joining an empty list.
    fake.runner.ExpectPrefix({"btrfs", "qgroup"}).Times(3);
    auto group = areaGroup(base::Context::Background(), fake, "/var/lib/pelmor/files/abc");
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().message(), prefix + "every step reported success");
  }
}

// The path is judged before the first read, so a wrong one costs no command at all.
TEST(AreaGroupTest, NoCommandForAPathThatIsNoArea) {
  testing::FakeExecutor fake;
  auto group = areaGroup(base::Context::Background(), fake, "/var/lib/pelmor/backup/x");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(), "/var/lib/pelmor/backup/x is not an app's area on the volume");
  EXPECT_TRUE(fake.runner.Commands().empty());
}

TEST(AreaGroupTest, AFailedReadIsTheError) {
  testing::FakeExecutor fake;
  // Without a first listing there is no telling what is missing, so the read's own error is
  // returned and no step is tried.
  fake.runner.Expect(kShow).Output("ERROR: can't list qgroups: quotas not enabled\n").ExitCode(1);
  auto group = areaGroup(base::Context::Background(), fake, "/var/lib/pelmor/data/abc");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(),
            "btrfs qgroup show: exit status 1: ERROR: can't list qgroups: quotas not enabled");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
