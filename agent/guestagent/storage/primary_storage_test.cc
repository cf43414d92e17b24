/*
 * Drives the start and stop steps, the backup key and the data.backup.key verb against a fake
 * executor with scripted commands and in-memory files. The Argv constants serve both as
 * expectations and as the lists that recorded commands are compared with, which pins their order.
 * Whether the volume counts as mounted is told twice: to the start step by the exit code of
 * kCheck, and to the key code by the fake's kMountinfo file, so a test can make the two disagree.
 */
#include "agent/guestagent/storage/primary_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/guestagent/storage/backup_key.h"
#include "shared/nodestorage/spec.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"

namespace pelmor::guestagent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using Argv = std::vector<std::string>;

constexpr char kDevice[] = "/dev/mapper/pelmorvol-data";
constexpr char kMountinfo[] = "/proc/self/mountinfo";
// The second line is the one that puts the data volume at /var/lib/pelmor. Tests that leave this
// file out get "the data volume is not mounted here" from the key code.
constexpr char kMounted[] =
    "1 0 0:1 / / rw - ext4 /dev/vda rw\n"
    "2 1 0:2 / /var/lib/pelmor rw - btrfs /dev/mapper/pelmorvol-data rw\n";
// Eight groups of four characters joined by seven hyphens, 39 characters in all. The 32 possible
// symbols carry 5 bits each, so 32 of them hold at most 160 bits.
constexpr char kKeyPattern[] = "([a-z2-7]{4}-){7}[a-z2-7]{4}";

const Argv kMkdir{"mkdir", "-p", "/var/lib/pelmor"};
const Argv kCheck{"mountpoint", "-q", "/var/lib/pelmor"};
const Argv kMount{"mount", "-o", "compress=zstd:1", kDevice, "/var/lib/pelmor"};
const Argv kFindmnt{"findmnt", "-no", "UUID", "/var/lib/pelmor"};
const Argv kRing{"mkdir", "-p", "/var/lib/pelmor/data/.snapshots/"};
const Argv kUmount{"umount", "/var/lib/pelmor"};
const Argv kSync{"sync", "-f", "/var/lib/pelmor"};

// Puts a marshalled spec where the start step reads it. Without it the start fails before running
// a command; its resource device is the one kMount expects.
void loneSpec(testing::FakeExecutor& fake) {
  nodestorage::Spec spec;
  spec.tiers =
      std::vector<nodestorage::Tier>{{"data", "/dev/vdb", "pelmorvol", "data", "meta", "off"}};
  spec.resource = {.name = "r0",
                   .device = kDevice,
                   .replicated = false,
                   .convert = "",
                   .max_peers = 1,
                   .config = "",
                   .diskless = false,
                   .fresh_init = false};
  fake.AddFile(std::string(nodestorage::kSpecPath), nodestorage::Marshal(spec).value());
}

// `ln -T` and `rm -f` as the real tools act: a link never replaces what is in place.
void linkingTools(testing::FakeExecutor& fake) {
  // The arguments are {"ln", "-T", source, target}, so argv[2] is the file just written and
  // argv[3] the name it is to get.
  fake.runner.ExpectPrefix({"ln", "-T"}).Times(0).Reply([&fake](const testing::RecordedCall& c) {
    base::RunResult result;
    // A taken target answers exit status 1 and leaves the file in place as it was, so of several
    // callers linking to the same name one wins and the others see a failure.
    if (fake.File(c.argv[3])) {
      result.output = "ln: failed to create hard link '" + c.argv[3] + "': File exists\n";
      result.exit = base::ExitInfo::Exited(1);
      result.status = base::Fail(base::ExitStatusError(result.exit));
      return result;
    }
    // A hard link is a second name for the same inode, so the mode is carried over with the
    // content. The 0600 check on the key path depends on it.
    fake.AddFile(c.argv[3], fake.File(c.argv[2]).value(), fake.Mode(c.argv[2]).value());
    return result;
  });
  // rm -f succeeds on a missing file too, so the result of the removal is dropped and the reply is
  // a success either way.
  fake.runner.ExpectPrefix({"rm", "-f"}).Times(0).Reply([&fake](const testing::RecordedCall& c) {
    (void)fake.Remove(c.argv[2]);
    return base::RunResult{};
  });
}

// The name of the private file that ln and rm handle is known only by its pattern, so these calls
// can't be written as fixed Argv constants. Dropping them leaves a list that can be compared
// exactly, with its order kept.
std::vector<Argv> withoutKeyTools(const std::vector<Argv>& commands) {
  std::vector<Argv> out;
  for (const Argv& argv : commands) {
    if (argv[0] != "ln" && argv[0] != "rm") out.push_back(argv);
  }
  return out;
}

// Runs the start twice on one fake. The first pass mounts and mints; the second finds the files
// the first one left, so it shows that a repeated start changes nothing.
TEST(PrimaryStorageTest, MountsASimpleQuotaVolumeMakesTheRingAndMintsTheKey) {
  testing::FakeExecutor fake;
  testing::LogCapture logs;
  loneSpec(fake);
  linkingTools(fake);
  fake.runner.Expect(kMkdir);
  fake.runner.Expect(kCheck).ExitCode(32);
  // The mount table appears only as an effect of the mount command. Asking for the key before the
  // mount would therefore fail here.
  fake.runner.Expect(kMount).Reply([&fake](const testing::RecordedCall&) {
    fake.AddFile(kMountinfo, kMounted);
    return base::RunResult{};
  });
  fake.runner.Expect(kFindmnt).Output("0b1c\n");
  fake.AddFile("/sys/fs/btrfs/0b1c/qgroups/mode", "squota\n");
  fake.runner.Expect(kRing);
  fake.runner.Expect(kSync);
  ASSERT_TRUE(PrimaryStorage(base::Context::Background(), fake, logs.log()));
  // The sync comes from minting the key, which is why it ends this list and is not expected in the
  // second pass.
  EXPECT_EQ(withoutKeyTools(fake.runner.Commands()),
            (std::vector<Argv>{kMkdir, kCheck, kMount, kFindmnt, kRing, kSync}));
  std::optional<std::string> key = fake.File(internal::kBackupKeyPath);
  ASSERT_TRUE(key);
  // The file holds the key and one newline.
  EXPECT_THAT(*key, MatchesRegex(std::string(kKeyPattern) + "\n"));
  EXPECT_EQ(fake.Mode(internal::kBackupKeyPath), 0600u);
  EXPECT_THAT(logs.Lines(), ElementsAre("backup: minted the household's repository key"));
  EXPECT_TRUE(fake.runner.Verify());

  // Again, with the volume in place: no second mount, the same key, nothing minted.
  fake.runner.Expect(kMkdir);
  fake.runner.Expect(kCheck);
  fake.runner.Expect(kFindmnt).Output("0b1c\n");
  fake.runner.Expect(kRing);
  // The quota mode file is still in the fake, so findmnt's answer leads to the same mode as
  // before.
  ASSERT_TRUE(PrimaryStorage(base::Context::Background(), fake, logs.log()));
  EXPECT_EQ(fake.File(internal::kBackupKeyPath), key);
  // The single line is the mint message of the first pass.
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_TRUE(fake.runner.Verify());
}

// Each case reaches the quota check with a fresh mount and must end in the unmount, with no ring
// and no key made. The cases differ in what findmnt prints and in what the mode file holds.
TEST(PrimaryStorageTest, AVolumeWithoutSimpleQuotasIsUnmountedAndRefused) {
  struct Case {
    std::string name;
    std::string findmnt;
    // Without a value no mode file is added, so the read itself fails and its error lands in the
    // message.
    std::optional<std::string> mode;
    std::string error;
  } cases[] = {
      {"full quota groups", "0b1c\n", "qgroup\n",
       R"(the volume is not in simple-quota mode (mode "qgroup", <nil>): it was formatted by an )"
       "older Pelmor and needs a reinstall"},
      {"quotas off: no mode file", "0b1c\n", std::nullopt,
       R"(the volume is not in simple-quota mode (mode "", open /sys/fs/btrfs/0b1c/qgroups/mode: )"
       "no such file or directory): it was formatted by an older Pelmor and needs a reinstall"},
      {"a uuid with a slash reads no file", "../0b1c\n", "squota",
       R"(the volume is not in simple-quota mode (mode "", findmnt /var/lib/pelmor gave no )"
       R"(filesystem uuid: "../0b1c\n"): it was formatted by an older Pelmor and needs a )"
       "reinstall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeExecutor fake;
    testing::LogCapture logs;
    loneSpec(fake);
    fake.runner.Expect(kMkdir);
    fake.runner.Expect(kCheck).ExitCode(32);
    // The mount table is not filled in here, since a refused volume never gets as far as the key.
    fake.runner.Expect(kMount);
    fake.runner.Expect(kFindmnt).Output(c.findmnt);
    // In the slash case the file exists and says squota, yet the start is refused: the uuid
    // "../0b1c" is rejected before a path is built from it.
    if (c.mode) fake.AddFile("/sys/fs/btrfs/0b1c/qgroups/mode", *c.mode);
    fake.runner.Expect(kUmount).ExitCode(1);  // its outcome is not looked at
    EXPECT_EQ(base::MessageOf(PrimaryStorage(base::Context::Background(), fake, logs.log())),
              c.error);
    EXPECT_EQ(fake.runner.Commands(),
              (std::vector<Argv>{kMkdir, kCheck, kMount, kFindmnt, kUmount}));
    EXPECT_FALSE(fake.File(internal::kBackupKeyPath));
  }
}

// One log capture serves all four blocks. The third expects exactly one line in it, so the two
// before it must log nothing.
TEST(PrimaryStorageTest, FailuresBeforeTheMountAndOfTheStop) {
  testing::LogCapture logs;
  {
    testing::FakeExecutor fake;
    EXPECT_EQ(base::MessageOf(PrimaryStorage(base::Context::Background(), fake, logs.log())),
              "read /run/pelmor/node-storage.json: open /run/pelmor/node-storage.json: no such "
              "file or directory");
    // The spec is read first, so a node without one sees no command run, not even the mkdir.
    EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  }
  {
    testing::FakeExecutor fake;
    loneSpec(fake);
    fake.runner.Expect(kMkdir);
    fake.runner.Expect(kCheck).ExitCode(1);
    // The output's last newline is expected in the message, because the mount goes through
    // runWhole; the stop below is worded without it.
    fake.runner.Expect(kMount).ExitCode(32).Output(
        "mount: /var/lib/pelmor: wrong fs type, bad option.\n");
    EXPECT_EQ(base::MessageOf(PrimaryStorage(base::Context::Background(), fake, logs.log())),
              "mount: exit status 32: mount: /var/lib/pelmor: wrong fs type, bad option.\n");
  }
  {
    // The key's failure is told and the volume stays in service.
    testing::FakeExecutor fake;
    loneSpec(fake);
    fake.runner.Expect(kMkdir);
    // The check reports a mounted volume while the fake has no mount table. The start thus skips
    // the mount and goes on, and the key code alone fails.
    fake.runner.Expect(kCheck);
    fake.runner.Expect(kFindmnt).Output("0b1c\n");
    fake.AddFile("/sys/fs/btrfs/0b1c/qgroups/mode", "squota\n");
    fake.runner.Expect(kRing);
    EXPECT_TRUE(PrimaryStorage(base::Context::Background(), fake, logs.log()));
    EXPECT_THAT(logs.Lines(),
                ElementsAre("backup: no repository key yet: the data volume is not mounted here"));
  }
  {
    testing::FakeExecutor fake;
    // The stop runs umount without checking first, so a volume that is not mounted is reported as
    // a failure.
    fake.runner.Expect(kUmount).ExitCode(32).Output("umount: /var/lib/pelmor: not mounted.\n");
    EXPECT_EQ(base::MessageOf(PrimaryStorageStop(base::Context::Background(), fake)),
              "umount /var/lib/pelmor: exit status 32: umount: /var/lib/pelmor: not mounted.");
  }
}

// White space around the key is cut: "\n  abcd-efgh \n\n" gives "abcd-efgh". A file of nothing but
// white space is an error, and it is neither replaced nor minted over.
TEST(BackupKeyTest, ReadsTrimsAndRefusesABlankFile) {
  testing::LogCapture logs;
  testing::FakeExecutor fake;
  fake.AddFile(kMountinfo, kMounted);
  fake.AddFile(internal::kBackupKeyPath, "\n  abcd-efgh \n\n", 0600);
  // The "?" stands for a failure, so an error shows up as a mismatch with the expected key.
  EXPECT_EQ(internal::backupKey(base::Context::Background(), fake, logs.log()).value_or("?"),
            "abcd-efgh");
  fake.AddFile(internal::kBackupKeyPath, " \n\t", 0600);
  EXPECT_EQ(internal::backupKey(base::Context::Background(), fake, logs.log()).error().message(),
            "/var/lib/pelmor/.backup-key is empty");
  EXPECT_EQ(fake.File(internal::kBackupKeyPath), " \n\t");
  // With a key file in place neither ln nor sync is needed, and the mount table is read as a file,
  // so no command is run at all.
  EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST(BackupKeyTest, AFailedMintLeavesNoKeyAndTheNextCallMints) {
  testing::LogCapture logs;
  testing::FakeExecutor fake;
  fake.AddFile(kMountinfo, kMounted);
  // The volume refuses the link once, as a full or read-only one would.
  fake.runner.ExpectPrefix({"ln", "-T"})
      .ExitCode(1)
      .Output(
          "ln: failed to create hard link '/var/lib/pelmor/.backup-key': Read-only file "
          "system\n");
  // Registered after the single refusal above, so the first ln gets the read-only error and later
  // ones get the working reply.
  linkingTools(fake);
  // Only the second call gets as far as a sync; the failed one stops after ln and rm.
  fake.runner.Expect(kSync);
  base::Result<std::string> failed =
      internal::backupKey(base::Context::Background(), fake, logs.log());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "exit status 1: ln: failed to create hard link '/var/lib/pelmor/.backup-key': "
            "Read-only file system");
  EXPECT_FALSE(fake.File(internal::kBackupKeyPath));
  // The private file it was minted into is gone too.
  std::vector<Argv> commands = fake.runner.Commands();
  // The first command is {"ln", "-T", private file, key path}, which makes commands[0][2] the
  // private file's name.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], (Argv{"rm", "-f", commands[0][2]}));
  EXPECT_FALSE(fake.File(commands[0][2]));
  EXPECT_THAT(commands[0][2], MatchesRegex(R"(/var/lib/pelmor/\.backup-key\.[0-9a-f]{16}\.new)"));

  base::Result<std::string> minted =
      internal::backupKey(base::Context::Background(), fake, logs.log());
  ASSERT_TRUE(minted) << minted.error().message();
  // The returned key has no newline, the file does.
  EXPECT_EQ(fake.File(internal::kBackupKeyPath), *minted + "\n");
  EXPECT_THAT(logs.Lines(), ElementsAre("backup: minted the household's repository key"));
}

// Eight threads ask for a key that does not exist yet. One sync, one log line and equal results
// show that a single key was minted and the others took it over.
TEST(BackupKeyTest, TwoCallersAtOnceGetOneKey) {
  testing::LogCapture logs;
  testing::FakeExecutor fake;
  fake.AddFile(kMountinfo, kMounted);
  linkingTools(fake);
  fake.runner.Expect(kSync);
  // Sized before the threads start and not resized after, so each thread can write to its own
  // element without a lock.
  std::vector<std::string> keys(8);
  {
    // The vector is destroyed at the end of this block, and a jthread joins in its destructor; the
    // keys are complete before they are compared.
    std::vector<std::jthread> callers;
    for (std::string& key : keys) {
      callers.emplace_back([&] {
        key = internal::backupKey(base::Context::Background(), fake, logs.log()).value_or("");
      });
    }
  }
  EXPECT_THAT(keys, ::testing::Each(keys[0]));
  // Needed beside the equality check: if all calls failed, all keys would be "" and still be
  // equal.
  EXPECT_THAT(keys[0], MatchesRegex(kKeyPattern));
  EXPECT_EQ(logs.Lines().size(), 1u);
}

// The same verb reads the key and, with saved true, marks it as saved. Without the volume it fails
// before touching the mark.
TEST(BackupKeyTest, DataBackupKeyVerbMarksSavedAndNeedsTheVolume) {
  testing::FakeExecutor fake;
  EXPECT_EQ(testing::CallVerb(fake, "data.backup.key", R"({"saved":true})").error,
            "the data volume is not mounted here");
  EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  EXPECT_FALSE(fake.File(internal::kBackupKeySavedPath));

  fake.AddFile(kMountinfo, kMounted);
  fake.AddFile(internal::kBackupKeyPath, "abcd-efgh\n", 0600);
  fake.runner.Expect({"touch", internal::kBackupKeySavedPath})
      .Reply([&fake](const testing::RecordedCall&) {
        // Later answers take saved from this file, so the reply has to create it as touch would.
        fake.AddFile(internal::kBackupKeySavedPath, "");
        return base::RunResult{};
      });
  fake.runner.Expect(kSync);
  EXPECT_EQ(testing::CallVerb(fake, "data.backup.key"),
            (testing::VerbAnswer{"", R"({"key":"abcd-efgh","saved":false})"}));
  EXPECT_EQ(testing::CallVerb(fake, "data.backup.key", R"({"saved":true})"),
            (testing::VerbAnswer{"", R"({"key":"abcd-efgh","saved":true})"}));
  // A call without the saved field leaves the mark alone: the answer is still true, and no second
  // touch is expected.
  EXPECT_EQ(testing::CallVerb(fake, "data.backup.key", "{}"),
            (testing::VerbAnswer{"", R"({"key":"abcd-efgh","saved":true})"}));
  EXPECT_TRUE(fake.runner.Verify());
}

}  // namespace
}  // namespace pelmor::guestagent
