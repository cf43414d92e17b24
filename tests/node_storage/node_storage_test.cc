// The node-storage code against the real tools. Each test process moves into a mount namespace
// of its own, with fresh tmpfs over /run, /var/lib and /dev/mapper, so that the guest's fixed
// paths (/run/pelmor, /var/lib/pelmor, the LVs' /dev/mapper names) exist for it alone; the disks
// are loop devices over sparse files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/storage/backup_key.h"
#include "agent/guestagent/storage/node_storage_run.h"
#include "agent/guestagent/storage/primary_storage.h"
#include "agent/guestagent/storage/quota_mode.h"
#include "agent/guestagent/storage/tier.h"
#include "base/process.h"
#include "base/strings.h"
#include "shared/nodestorage/spec.h"
#include "testing/file_mode.h"
#include "testing/file_size_limit.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;
// Seven groups of four characters, each followed by a hyphen, and a last group of four: 32 base32
// characters, 39 with the hyphens. The key file holds a line feed after them.
constexpr char kKeyPattern[] = "([a-z2-7]{4}-){7}[a-z2-7]{4}";
// Not yet in every header: the quota control command that turns on simple quotas.
constexpr uint64_t kEnableSimpleQuota = 4;

// Growing the file with ftruncate allocates no data blocks, so even a 100 GiB disk costs almost
// nothing, and its unwritten parts read as zeros. The size is checked with EXPECT so that the
// descriptor is closed on failure too.
void sparseFile(const std::string& path, int64_t bytes) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, bytes), 0);
  ::close(fd);
}

// A failed command is recorded as a test failure, yet its output is still returned and the test
// goes on.
std::string run(std::vector<std::string> argv) {
  base::RunResult result = base::Run(base::Context::Background(), argv);
  EXPECT_TRUE(result.ok()) << base::Join(argv, " ") << ": " << result.output;
  return result.output;
}

// Owns the loop devices and volume groups that a test asks for; Loop() and Group() note each one
// so that TearDown can undo them even after a failed assertion.
class NodeStoragePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("needs root for loop devices and mounts");
    for (const char* tool : {"cryptsetup", "pvcreate", "vgcreate", "vgs", "drbdmeta", "mkfs.btrfs",
                             "btrfs", "losetup", "findmnt", "mountpoint"}) {
      if (!base::LookPath(tool)) PELMOR_SKIP_WITHOUT_PEER(std::string("needs ") + tool);
    }
    // A function-local static runs this once per process, so later tests share the same namespace
    // and the files left in its tmpfs mounts. A failure is remembered as well and fails every
    // later test at the assertion below.
    static bool entered = [] {
      if (::unshare(CLONE_NEWNS) != 0) return false;
      // Where the mounts are shared, a new mount namespace still passes its mounts on to the
      // host's. Making the whole tree private first keeps the tmpfs mounts below from covering the
      // host's own /run and /var/lib.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
      for (const char* dir : {"/run", "/var/lib", "/dev/mapper"}) {
        ::mkdir(dir, 0755);
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
      }
      // The tools' lock folder (/var/lock leads there).
      return ::mkdir("/run/lock", 01777) == 0;
    }();
    ASSERT_TRUE(entered) << "a private mount namespace: " << std::strerror(errno);
  }
  // Works from the top down, because a mounted file system keeps its device busy and a group keeps
  // its physical volume in use. Results are ignored since many tests create only some of these, so
  // some commands here are expected to fail.
  void TearDown() override {
    (void)base::Run(base::Context::Background(), {"umount", "/var/lib/pelmor"});
    for (const std::string& vg : groups_) {
      (void)base::Run(base::Context::Background(), {"vgremove", "-f", vg});
    }
    for (const std::string& loop : loops_) {
      (void)base::Run(base::Context::Background(), {"pvremove", "-ff", "-y", loop});
      (void)base::Run(base::Context::Background(), {"losetup", "-d", loop});
    }
  }

  // A loop device over a sparse file of `bytes`.
  std::string Loop(int64_t bytes) {
    // The number of loops so far gives the name, disk0 and then disk1, so each call within a test
    // gets a file of its own.
    const std::string file = dir_.Path("disk" + std::to_string(loops_.size()));
    sparseFile(file, bytes);
    // losetup prints the device it chose followed by a line feed, which has to go before the text
    // can serve as a path.
    std::string loop(base::TrimSpace(run({"losetup", "--find", "--show", file})));
    loops_.push_back(loop);
    return loop;
  }
  // `name` under /dev/mapper as the device mapper would name an LV, here a link to `device`.
  static void MapperName(const std::string& name, const std::string& device) {
    // create_symlink fails when the name exists, and /dev/mapper outlives a single test here.
    // Removing a name that is absent is no error.
    fs::remove("/dev/mapper/" + name);
    fs::create_symlink(device, "/dev/mapper/" + name);
  }
  // Only reserves the name for clean-up and creates no group. Every call in one process gives the
  // same name, so a test can hold just one group at a time.
  std::string Group() {
    groups_.push_back("pt" + std::to_string(::getpid()));
    return groups_.back();
  }

  testing::TempDir dir_;
  OsExecutor executor_;
  base::Context ctx_ = base::Context::Background();
  std::vector<std::string> loops_;
  std::vector<std::string> groups_;
};

TEST_F(NodeStoragePeerTest, LuksFormatStoresTheClearTokenAndProbesAnswerAsTheyShould) {
  // A failed query counts as no AES, so the test is skipped in that case too.
  if (!internal::hasAES(executor_).value_or(false)) {
    PELMOR_SKIP_WITHOUT_PEER("the processor reports no AES");
  }
  const std::string disk = dir_.Path("luks.img");
  sparseFile(disk, 64 * kMiB);
  // The probe tells three states apart. A path that cannot be read must not look like a plain
  // disk, which is what the zero-filled file next to it is.
  EXPECT_EQ(internal::isLuks(ctx_, executor_, dir_.Path("missing")),
            internal::LuksProbe::kUnreadable);
  EXPECT_EQ(internal::isLuks(ctx_, executor_, disk), internal::LuksProbe::kPlain);

  // The host has no device mapper: the format and the token succeed and the open fails, which
  // leaves a formatted header to examine.
  nodestorage::Tier tier{"data", disk, Group(), "data", "meta", "auto"};
  RunCheckedFunc runner = internal::storageRunner(ctx_, executor_);
  base::Result<bool> built = internal::buildTier(ctx_, executor_, runner, 4, tier);
  ASSERT_FALSE(built);
  // The message names the command that failed. Since that is the open, the format and the token
  // import before it must have succeeded.
  EXPECT_THAT(built.error().message(),
              StartsWith("cryptsetup open --key-file /run/pelmor/luks.key " + disk + " " + tier.vg +
                         "-crypt: exit status"));
  // The key and token files hold secrets in clear text, so they must be gone even though the build
  // failed halfway.
  EXPECT_FALSE(fs::exists(internal::kLuksKeyFile));
  EXPECT_FALSE(fs::exists(internal::kLuksTokenFile));

  EXPECT_EQ(internal::isLuks(ctx_, executor_, disk), internal::LuksProbe::kLuks);
  std::string dump = run({"cryptsetup", "luksDump", disk});
  EXPECT_THAT(dump, HasSubstr("aes-xts-plain64"));
  EXPECT_THAT(dump, HasSubstr("argon2id"));
  // 16777216 bytes are 16 MiB, the same length that provablyBlank names in its refusal below.
  EXPECT_THAT(dump, HasSubstr("offset: 16777216 [bytes]"));
  EXPECT_THAT(dump, HasSubstr("pelmor-clear"));

  base::Result<std::string> passphrase = internal::clearKey(ctx_, executor_, disk);
  ASSERT_TRUE(passphrase) << passphrase.error().message();
  // 43 base64 characters and one padding sign make 44, which decode to 32 bytes.
  EXPECT_THAT(*passphrase, MatchesRegex("[A-Za-z0-9+/]{43}="));
  EXPECT_FALSE(fs::exists(internal::kLuksTokenFile));
  // cryptsetup takes a line feed in a key file as part of the key, so the file has to hold exactly
  // the passphrase. Testing it needs no device mapper, which lets this step work where the open
  // above could not.
  dir_.WriteFile("pass", *passphrase);
  run({"cryptsetup", "open", "--test-passphrase", "--key-file", dir_.Path("pass"), disk});

  // Formatted now, the disk is never formatted again.
  EXPECT_EQ(base::MessageOf(internal::provablyBlank(ctx_, executor_, disk)),
            "byte 0 of its first 16 MiB is not zero");

  // A header without a clear token is refused with the export's failure.
  run({"cryptsetup", "token", "remove", "--token-id", "0", disk});
  EXPECT_THAT(internal::clearKey(ctx_, executor_, disk).error().message(),
              StartsWith("export the pelmor-clear token from " + disk + ": exit status"));
  EXPECT_FALSE(fs::exists(internal::kLuksTokenFile));
}

TEST_F(NodeStoragePeerTest, A100GiBGroupHasTheExtentsTheSizingExpects) {
  const std::string loop = Loop(100 * 1024 * kMiB);
  const std::string vg = Group();
  RunCheckedFunc runner = internal::storageRunner(ctx_, executor_);
  ASSERT_TRUE(runner("pvcreate", {loop}));
  ASSERT_TRUE(runner("vgcreate", {vg, loop}));
  base::Result<internal::Extents> extents = internal::vgExtents(ctx_, executor_, vg);
  ASSERT_TRUE(extents) << extents.error().message();
  EXPECT_EQ(extents->size, 4 * kMiB);
  // 100 GiB are 102400 MiB, or 25600 extents of 4 MiB. LVM keeps its own metadata at the start of
  // the physical volume, so the last extent no longer fits whole and 25599 remain.
  EXPECT_EQ(extents->count, 25599);
  // Five extents are 20 MiB for the metadata volume.
  EXPECT_EQ(internal::metadataExtents(*extents, 4), 5);
}

TEST_F(NodeStoragePeerTest, MetadataIsProbedAndOnALoneNodeRefusedOrWiped) {
  const std::string loop = Loop(64 * kMiB);
  const std::string vg = Group();
  // No LVM is involved here: the loop device itself plays the metadata volume under the name that
  // the code derives from the tier's group.
  MapperName(vg + "-meta", loop);
  nodestorage::Spec spec;
  spec.tiers = std::vector<nodestorage::Tier>{{"data", "/dev/vdb", vg, "data", "meta", "off"}};
  spec.resource.name = "r0";
  spec.resource.device = "/dev/mapper/" + vg + "-data";
  spec.resource.max_peers = 4;
  const std::string meta = "/dev/mapper/" + vg + "-meta";

  std::ostringstream diag;
  EXPECT_FALSE(internal::metadataPresent(ctx_, executor_, spec, diag));
  EXPECT_EQ(diag.str(),
            "node storage: no DRBD metadata on " + meta + " (No valid meta data found)\n");

  // Writes to the loop device directly, which is the same storage that the probe reaches through
  // the link. The last argument is the number of peers and agrees with max_peers above.
  run({"drbdmeta", "--force", "/dev/drbd0", "v09", loop, "flex-external", "create-md", "4"});
  // The probe appends to the stream, so without this reset the earlier "no DRBD metadata" line
  // would still come first and StartsWith would fail.
  diag.str("");
  EXPECT_TRUE(internal::metadataPresent(ctx_, executor_, spec, diag));
  EXPECT_THAT(diag.str(), StartsWith("node storage: DRBD metadata present on " + meta + " ("));

  RunCheckedFunc runner = internal::storageRunner(ctx_, executor_);
  // With `convert` not yet set, existing metadata is a reason to refuse. The same call succeeds
  // below once `convert` is "disable", so the spec has to ask for the wipe.
  EXPECT_THAT(base::MessageOf(internal::loneNode(runner, true, spec)),
              HasSubstr("holds DRBD metadata but the spec says this node is alone"));
  // Put there so that its absence after the call shows that loneNode also removes the resource's
  // configuration.
  ASSERT_TRUE(executor_.ReplaceFile("/run/pelmor/drbd.d/r0.res", "resource r0 {}\n", 0644));
  spec.resource.convert = "disable";
  ASSERT_TRUE(internal::loneNode(runner, true, spec));
  EXPECT_FALSE(fs::exists("/run/pelmor/drbd.d/r0.res"));
  EXPECT_FALSE(internal::metadataPresent(ctx_, executor_, spec, diag));
}

// The one-shot commands as the units run them: exit codes, the log line of a failure, and the
// stop winning over the start.
TEST_F(NodeStoragePeerTest, TheOneShotCommandsExitAsTheUnitsExpect) {
  // The child processes inherit the private mount namespace. The first two rows need a /run/pelmor
  // without node-storage.json; DataVolume writes that file into the same tmpfs, where it lasts as
  // long as the process. In the third row both flags are given, and an umount failure in place of
  // a read failure shows that the stop was chosen. Operational failures exit with 1 and bad
  // arguments with 2.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;  // a part of the combined output
  } cases[] = {
      {{"--node-storage"},
       1,
       "node storage: read /run/pelmor/node-storage.json: open /run/pelmor/node-storage.json: "
       "no such file or directory\n"},
      {{"--primary-storage"},
       1,
       "primary-storage: read /run/pelmor/node-storage.json: open "
       "/run/pelmor/node-storage.json: no such file or directory\n"},
      {{"--primary-storage", "--primary-storage-stop"},
       1,
       "primary-storage-stop: umount /var/lib/pelmor: exit status 32: umount: /var/lib/pelmor: "},
      {{"-node-storage=false"},
       2,
       "pelmor-guest-agent: no internal helper named in \"-node-storage=false\"\n"},
      {{"--no-such-flag"}, 2, "flag provided but not defined: -no-such-flag\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{PELMOR_GUEST_AGENT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    base::RunResult result = base::Run(ctx_, argv);
    EXPECT_EQ(result.exit.code, c.code) << base::Join(c.args, " ") << ": " << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.output)) << base::Join(c.args, " ");
  }
}

// Each value leads to a different answer from the mode check: kSimple gives "squota", kFull gives
// "qgroup", and kNone gives no mode because the attempt to open it fails.
enum class Quotas { kNone, kFull, kSimple };

class PrimaryStoragePeerTest : public NodeStoragePeerTest {
 protected:
  // A btrfs volume as the data tier's LV, with the quotas asked for, and the lone node's
  // node-storage file that names it.
  void DataVolume(Quotas quotas) {
    const std::string loop = Loop(256 * kMiB);
    run({"mkfs.btrfs", "-f", loop});
    // Quotas can only be switched on in a mounted file system, so the volume is mounted at a
    // temporary place first.
    const std::string mnt = dir_.Path("mnt");
    fs::create_directories(mnt);
    run({"mount", loop, mnt});
    if (quotas == Quotas::kFull) run({"btrfs", "quota", "enable", mnt});
    if (quotas == Quotas::kSimple) {
      // Debian 12's btrfs-progs has no `quota enable --simple`; the kernel has the call.
      int fd = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      btrfs_ioctl_quota_ctl_args args{};
      args.cmd = kEnableSimpleQuota;
      // Works on any open descriptor within the file system. If the open above failed, this call
      // fails on the bad descriptor and the expectation reports it.
      EXPECT_EQ(::ioctl(fd, BTRFS_IOC_QUOTA_CTL, &args), 0) << std::strerror(errno);
      ::close(fd);
    }
    // Unmounted again so that mounting the volume in its real place is left to the code under
    // test.
    run({"umount", mnt});
    // Replaces an earlier link, so a test can call DataVolume repeatedly and the fixed name leads
    // to the newest volume.
    MapperName("pelmorvol-data", loop);
    nodestorage::Spec spec;
    spec.tiers =
        std::vector<nodestorage::Tier>{{"data", "/dev/vdb", "pelmorvol", "data", "meta", "off"}};
    spec.resource.name = "r0";
    spec.resource.device = "/dev/mapper/pelmorvol-data";
    spec.resource.max_peers = 1;
    // Written to the fixed path, where both PrimaryStorage in this process and a separately
    // started agent binary find it.
    ASSERT_TRUE(executor_.ReplaceFile(std::string(nodestorage::kSpecPath),
                                      nodestorage::Marshal(spec).value(), 0644));
  }
  bool Mounted() { return internal::IsMountPoint(executor_, kDataVolume); }
  // Every entry of the volume's top folder, dot names included.
  static std::vector<std::string> Entries() {
    std::vector<std::string> names;
    // The iterator leaves out only "." and "..", so a forgotten temporary file would show up. Its
    // order is unspecified, hence the sort below.
    for (const auto& entry : fs::directory_iterator(kDataVolume)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::LogCapture logs_;
};

TEST_F(PrimaryStoragePeerTest, ASimpleQuotaVolumeIsMountedWithItsRingAndKey) {
  DataVolume(Quotas::kSimple);
  ASSERT_TRUE(PrimaryStorage(ctx_, executor_, logs_.log()));
  EXPECT_TRUE(Mounted());
  EXPECT_EQ(internal::quotaMode(ctx_, executor_).value_or("?"), "squota");
  EXPECT_THAT(run({"findmnt", "-no", "OPTIONS", kDataVolume}), HasSubstr("compress=zstd:1"));
  EXPECT_TRUE(fs::is_directory("/var/lib/pelmor/data/.snapshots"));
  const std::string key = dir_.ReadFile(internal::kBackupKeyPath);
  EXPECT_THAT(key, MatchesRegex(std::string(kKeyPattern) + "\n"));
  EXPECT_EQ(testing::ModeOf(internal::kBackupKeyPath), 0600u);
  // The exact list also shows that writing the key left no temporary file behind.
  EXPECT_THAT(Entries(), ::testing::ElementsAre(".backup-key", "data"));

  // Again: found mounted, the same key.
  ASSERT_TRUE(PrimaryStorage(ctx_, executor_, logs_.log()));
  EXPECT_EQ(dir_.ReadFile(internal::kBackupKeyPath), key);
  // One line after two calls: the second run found the key and did not mint another.
  EXPECT_EQ(logs_.Lines(),
            std::vector<std::string>{"backup: minted the household's repository key"});

  ASSERT_TRUE(PrimaryStorageStop(ctx_, executor_));
  EXPECT_FALSE(Mounted());
  // Stopping twice is reported as an error, with umount's exit status and text passed on.
  EXPECT_EQ(base::MessageOf(PrimaryStorageStop(ctx_, executor_)),
            "umount /var/lib/pelmor: exit status 32: umount: /var/lib/pelmor: not mounted.");
}

TEST_F(PrimaryStoragePeerTest, FullQuotasOrNoneAreUnmountedAndRefused) {
  struct Case {
    Quotas quotas;
    // The mode and the start of the error as the message prints them. With full quotas the mode is
    // read without an error, shown as <nil>; without quotas there is nothing to open.
    std::string mode;
  } cases[] = {{Quotas::kFull, R"(mode "qgroup", <nil>)"}, {Quotas::kNone, R"(mode "", open )"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    DataVolume(c.quotas);
    base::Status refused = PrimaryStorage(ctx_, executor_, logs_.log());
    EXPECT_THAT(base::MessageOf(refused),
                StartsWith("the volume is not in simple-quota mode (" + c.mode));
    EXPECT_THAT(base::MessageOf(refused),
                HasSubstr("it was formatted by an older Pelmor and needs a reinstall"));
    // A refusal must undo its own mount, or the unsuitable volume would stay in use at the data
    // path.
    EXPECT_FALSE(Mounted());
  }
}

TEST_F(PrimaryStoragePeerTest, TheKeyIsMintedOnceAcrossProcessesAndNeverHalfWritten) {
  DataVolume(Quotas::kSimple);
  // backupKey does not mount the volume itself and refuses when it is not mounted, so the test
  // mounts it by hand.
  run({"mkdir", "-p", kDataVolume});
  run({"mount", "/dev/mapper/pelmorvol-data", kDataVolume});

  // A failed write leaves no key file and no private file; the next call mints.
  base::Status failed = testing::UnderFileSizeLimit(8, [&]() -> base::Status {
    // The file would hold 40 bytes, 39 of key and a line feed, so writing it runs into the limit
    // of 8. The result is turned into a plain status because the callback has to return one.
    base::Result<std::string> key = internal::backupKey(ctx_, executor_, logs_.log());
    if (!key) return base::Fail(key.error());
    return {};
  });
  EXPECT_THAT(base::MessageOf(failed), HasSubstr("file too large"));
  EXPECT_TRUE(Entries().empty()) << ::testing::PrintToString(Entries());
  EXPECT_TRUE(internal::backupKey(ctx_, executor_, logs_.log()));
  // Two calls but one line: the failed attempt must not report a key as minted.
  EXPECT_EQ(logs_.Lines().size(), 1u);

  // The primary-storage process and callers in this process, all at once on a volume without a
  // key: one key, minted once, and everyone holds it.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Every round starts without a key, so the callers compete to mint one again and do not merely
    // read the last round's.
    fs::remove(internal::kBackupKeyPath);
    logs_.Clear();
    base::RunResult process;
    // Sized before the threads start. Each caller writes to its own element and the vector does
    // not grow, so the references stay valid and need no lock.
    std::vector<std::string> keys(4);
    {
      // The inner block ends the lifetime of the threads, which joins them all; only after that
      // may `process` and `keys` be read.
      std::vector<std::jthread> callers;
      callers.emplace_back([&] {
        process = base::Run(ctx_, {PELMOR_GUEST_AGENT_BINARY, "--primary-storage"});
      });
      for (std::string& key : keys) {
        callers.emplace_back(
            [&] { key = internal::backupKey(ctx_, executor_, logs_.log()).value_or("failed"); });
      }
    }
    ASSERT_TRUE(process.ok()) << process.output;
    const std::string stored(base::TrimSpace(dir_.ReadFile(internal::kBackupKeyPath)));
    EXPECT_THAT(stored, MatchesRegex(kKeyPattern));
    EXPECT_THAT(keys, ::testing::Each(stored));
    // Becomes 0 or 1 so that it can be added to a count. The other process logs to its own output,
    // which logs_ does not see.
    const size_t minted_there =
        process.output.find("backup: minted the household's repository key") != std::string::npos;
    // Exactly one side minted: either a caller here, giving 1 + 0, or the separate process, giving
    // 0 + 1. A sum of 2 would mean that two keys were made and one was overwritten.
    EXPECT_EQ(logs_.Lines().size() + minted_there, 1u) << process.output;
    EXPECT_THAT(Entries(), ::testing::ElementsAre(".backup-key", "data"));
  }

  // A blank key file is refused and left as it is.
  ASSERT_TRUE(executor_.ReplaceFile(internal::kBackupKeyPath, " \n", 0600));
  // A blank file is not treated as an absent one: minting over it would hide that a key was lost.
  EXPECT_EQ(internal::backupKey(ctx_, executor_, logs_.log()).error().message(),
            "/var/lib/pelmor/.backup-key is empty");
  EXPECT_EQ(dir_.ReadFile(internal::kBackupKeyPath), " \n");

  // On the bare folder nothing is made.
  run({"umount", kDataVolume});
  EXPECT_EQ(internal::backupKey(ctx_, executor_, logs_.log()).error().message(),
            "the data volume is not mounted here");
  // With the volume unmounted this lists the folder beneath the mount point, where a key would be
  // hidden by the next mount.
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace pelmor::guestagent
