/*
 * Runs buildTier and its helpers against a fake executor, with no disk involved. The Guest fixture
 * scripts the commands and lets the replies change the fake's files and block devices, so later
 * steps of the build see the effects of earlier ones. The large table covers the states a disk can
 * be found in and compares the result, the commands in order and the absence of secret files.
 * Further tests cover a stop in the middle of an open, the metadata arithmetic, the choice of
 * cipher and the parsing of vgs output.
 */
#include "agent/guestagent/storage/tier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/guestagent/storage/node_storage_run.h"
#include "base/json.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Argv = std::vector<std::string>;

constexpr int64_t kMiB = 1024 * 1024;
constexpr char kDevice[] = "/dev/vdb";
constexpr char kMapping[] = "/dev/mapper/pelmorvol-crypt";
constexpr char kDataLV[] = "/dev/mapper/pelmorvol-data";
constexpr char kMetaLV[] = "/dev/mapper/pelmorvol-meta";
// The two processors differ in one word, "aes" against "aesni", so a search for part of a word
// would take the second for the first.
constexpr char kAesCpu[] = "processor\t: 0\nflags\t\t: fpu sse2 aes avx\n";
constexpr char kPlainCpu[] = "processor\t: 0\nflags\t\t: fpu sse2 aesni avx\n";

// The volume names must agree with kDataLV and kMetaLV above, since buildTier looks for the mapper
// paths derived from them.
nodestorage::Tier tier(std::string mode) {
  return nodestorage::Tier{"data", kDevice, "pelmorvol", "data", "meta", std::move(mode)};
}

// The argument lists are written out in full and compared exactly, so a changed flag or order in
// tier.cc fails here.
const Argv kProbe{"cryptsetup", "isLuks", kDevice};
const Argv kExport{"cryptsetup", "token",       "export",       "--token-id",
                   "0",          "--json-file", kLuksTokenFile, kDevice};
const Argv kOpen{"cryptsetup", "open", "--key-file", kLuksKeyFile, kDevice, "pelmorvol-crypt"};
const Argv kActivate{"vgchange", "-ay", "pelmorvol"};
const Argv kRemoveKey{"rm", "-f", kLuksKeyFile};
const Argv kRemoveToken{"rm", "-f", kLuksTokenFile};
// 16777216 is 16 MiB in bytes, the length provablyBlank asks for.
const Argv kBlankCheck{"head", "-c", "16777216", kDevice};
const Argv kImport{"cryptsetup", "token",       "import",       "--token-id",
                   "0",          "--json-file", kLuksTokenFile, kDevice};
const Argv kVgs{"vgs",
                "--noheadings",
                "--nosuffix",
                "--units",
                "b",
                "-o",
                "vg_extent_size,vg_extent_count",
                "pelmorvol"};

// The expected luksFormat call with the cipher and key size left open; the remaining flags are
// pinned for each mode that encrypts.
Argv format(const std::string& cipher, const std::string& key_size) {
  return {"cryptsetup",
          "luksFormat",
          "--type",
          "luks2",
          "--batch-mode",
          "--cipher",
          cipher,
          "--key-size",
          key_size,
          "--offset",
          "32768",
          "--pbkdf",
          "argon2id",
          "--pbkdf-force-iterations",
          "4",
          "--pbkdf-memory",
          "32",
          "--pbkdf-parallel",
          "1",
          "--key-file",
          kLuksKeyFile,
          kDevice};
}

// A guest whose `rm -f` and `cryptsetup open` act on the fake's files as the real ones would,
// and whose blank disk answers `head` with zeros.
struct Guest {
  testing::FakeExecutor fake;
  base::Context ctx = base::Context::Background();

  // The default guest has AES, so a case that needs a processor without it replaces /proc/cpuinfo
  // in its script. Times(0) does not forbid removals here: some cases run none and others several,
  // and all of them expect no unexpected command.
  Guest() {
    fake.AddFile("/proc/cpuinfo", kAesCpu);
    fake.runner.ExpectPrefix({"rm", "-f"}).Times(0).Reply([this](const testing::RecordedCall& c) {
      (void)fake.Remove(c.argv[2]);
      return base::RunResult{};
    });
  }
  void ExpectOpenMakesTheMapping() {
    // The mapping appears when the command runs, so buildTier's earlier look for it finds nothing
    // and goes on to open it.
    fake.runner.Expect(kOpen).Reply([this](const testing::RecordedCall&) {
      // The passphrase is in its 0600 file while cryptsetup reads it.
      EXPECT_EQ(fake.Mode(kLuksKeyFile), 0600u);
      fake.AddBlockDevice(kMapping);
      return base::RunResult{};
    });
  }
  // `physical` is the disk or the open mapping, and `extents` is the raw text vgs prints. The
  // lvcreate calls stay with the cases, because their sizes follow from that text.
  void ExpectBuild(const std::string& physical, const std::string& extents) {
    fake.runner.Expect({"pvcreate", physical});
    fake.runner.Expect({"vgcreate", "pelmorvol", physical});
    fake.runner.Expect(kVgs).Output(extents);
  }
  base::Result<bool> Build(const nodestorage::Tier& t, int64_t max_peers = 4) {
    // Uses the runner of the node-storage run itself, so the error texts in the table include the
    // way it words a failed command. `ctx` is read at this point, which lets a test replace it
    // before calling Build.
    RunCheckedFunc run = storageRunner(ctx, fake);
    return buildTier(ctx, fake, run, max_peers, t);
  }
  // The commands but the removals, which are checked on their own.
  std::vector<Argv> Commands() const {
    // Leaving out the removals keeps the expected lists to the steps that build something. That
    // the files are gone is checked through the fake's file system.
    std::vector<Argv> out;
    for (Argv& argv : fake.runner.Commands()) {
      if (argv[0] != "rm") out.push_back(std::move(argv));
    }
    return out;
  }
  std::vector<Argv> Removals() const {
    std::vector<Argv> out;
    for (Argv& argv : fake.runner.Commands()) {
      if (argv[0] == "rm") out.push_back(std::move(argv));
    }
    return out;
  }
  void ExpectExportOf(const std::string& token) {
    // As the real export would, the reply leaves the token in the file that clearKey then reads
    // and removes.
    fake.runner.Expect(kExport).Reply([this, token](const testing::RecordedCall&) {
      fake.AddFile(kLuksTokenFile, token, 0600);
      return base::RunResult{};
    });
  }
};

TEST(BuildTierTest, TheStatesOfADisk) {
  // The keys come in another order than the one buildTier writes, and "extra" is unknown to
  // ClearToken; the token must be accepted all the same.
  const std::string token =
      R"({"type":"pelmor-clear","keyslots":["0"],"pelmor_passphrase":"c2VjcmV0","extra":1})";
  struct Case {
    std::string name;
    std::string mode;
    // Sets up the guest before the build: the files and devices it starts with and the replies it
    // will give.
    std::function<void(Guest&)> script;
    std::vector<Argv> commands;  // in order, the removals left out
    std::string want;            // "fresh", "found" or the error
  } cases[] = {
      {"plain, both LVs found",
       "off",
       [](Guest& g) {
         // Exit 1 is the answer for a disk without a LUKS header.
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate);
         g.fake.AddBlockDevice(kDataLV);
         g.fake.AddBlockDevice(kMetaLV);
       },
       {kProbe, kActivate},
       "found"},
      {"LUKS with its mapping closed is opened from the clear token",
       "adiantum",
       [&](Guest& g) {
         g.fake.runner.Expect(kProbe);
         g.ExpectExportOf(token);
         g.ExpectOpenMakesTheMapping();
         // The volumes come into being during activation, so this case passes only if buildTier
         // looks for them after vgchange.
         g.fake.runner.Expect(kActivate).Reply([&g](const testing::RecordedCall&) {
           g.fake.AddBlockDevice(kDataLV);
           g.fake.AddBlockDevice(kMetaLV);
           return base::RunResult{};
         });
       },
       {kProbe, kExport, kOpen, kActivate},
       "found"},
      {"LUKS with its mapping open is neither opened nor its token read",
       "auto",
       [](Guest& g) {
         // Neither the export nor the open is expected, so running either would show up in the
         // command list.
         g.fake.runner.Expect(kProbe);
         g.fake.AddBlockDevice(kMapping);
         g.fake.runner.Expect(kActivate);
         g.fake.AddBlockDevice(kDataLV);
         g.fake.AddBlockDevice(kMetaLV);
       },
       {kProbe, kActivate},
       "found"},
      {"data LV without its metadata LV",
       "off",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe).ExitCode(1);
         // The data volume's presence decides this case: the error comes before the failed
         // activation is acted on.
         g.fake.runner.Expect(kActivate).ExitCode(5);
         g.fake.AddBlockDevice(kDataLV);
       },
       {kProbe, kActivate},
       "/dev/mapper/pelmorvol-data exists but /dev/mapper/pelmorvol-meta does not: this volume "
       "predates the metadata LV and cannot be attached; reinstall the node"},
      {"a first build stopped after the group: only the volumes are made",
       "auto",
       [&](Guest& g) {
         g.fake.runner.Expect(kProbe);
         g.ExpectExportOf(token);
         g.ExpectOpenMakesTheMapping();
         // Activation succeeds, so the group counts as made, and neither pvcreate nor vgcreate may
         // run.
         g.fake.runner.Expect(kActivate);
         // Of 25599 extents the metadata needs 5 for four peers, which leaves 25594 for data.
         g.fake.runner.Expect(kVgs).Output("4194304 25599\n");
         g.fake.runner.Expect({"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"});
         g.fake.runner.Expect({"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"});
       },
       {kProbe,
        kExport,
        kOpen,
        kActivate,
        kVgs,
        {"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"},
        {"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"}},
       "fresh"},
      {"a first build stopped after the format: the group goes on the open mapping",
       "auto",
       [&](Guest& g) {
         g.fake.runner.Expect(kProbe);
         g.ExpectExportOf(token);
         g.ExpectOpenMakesTheMapping();
         // The group is missing although the disk has its LUKS header. Both group commands must
         // name the mapping, and the disk must not be formatted a second time.
         g.fake.runner.Expect(kActivate).ExitCode(5);
         g.ExpectBuild(kMapping, "4194304 25599");
         g.fake.runner.Expect({"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"});
         g.fake.runner.Expect({"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"});
       },
       {kProbe,
        kExport,
        kOpen,
        kActivate,
        {"pvcreate", kMapping},
        {"vgcreate", "pelmorvol", kMapping},
        kVgs,
        {"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"},
        {"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"}},
       "fresh"},
      {"blank, off: the group goes on the disk itself",
       "off",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate).ExitCode(5).Output("Volume group not found");
         // The leading blanks and the final newline are what vgs prints around its columns;
         // parsing must drop them.
         g.ExpectBuild(kDevice, "  4194304 25599\n");
         g.fake.runner.Expect({"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"});
         g.fake.runner.Expect({"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"});
       },
       {kProbe,
        kActivate,
        {"pvcreate", kDevice},
        {"vgcreate", "pelmorvol", kDevice},
        kVgs,
        {"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"},
        {"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"}},
       "fresh"},
      {"blank, auto without AES builds plain",
       "auto",
       [](Guest& g) {
         g.fake.AddFile("/proc/cpuinfo", kPlainCpu);
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate).ExitCode(5);
         // The smallest group that works with these extents: 3, less 2 for metadata, leaves one
         // for data.
         g.ExpectBuild(kDevice, "4194304 3");
         g.fake.runner.Expect({"lvcreate", "-l", "1", "-n", "data", "pelmorvol"});
         g.fake.runner.Expect({"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"});
       },
       {kProbe,
        kActivate,
        {"pvcreate", kDevice},
        {"vgcreate", "pelmorvol", kDevice},
        kVgs,
        {"lvcreate", "-l", "1", "-n", "data", "pelmorvol"},
        {"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"}},
       "fresh"},
      {"blank, auto with AES: formatted, token imported, opened",
       "auto",
       [](Guest& g) {
         // The whole encrypted build. The replies check the secret files at the moment each
         // command would read them, since nothing is left to inspect afterwards.
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate).ExitCode(5);
         // Exactly 16 MiB of zeros, because both a shorter answer and a byte that is not zero are
         // refused.
         g.fake.runner.Expect(kBlankCheck).Output(std::string(16 * kMiB, '\0'));
         g.fake.runner.Expect(format("aes-xts-plain64", "512"))
             .Reply([&g](const testing::RecordedCall&) {
               // A missing file counts as length 0, so the check fails with a clear figure and
               // does not read an empty optional.
               std::optional<std::string> key = g.fake.File(kLuksKeyFile);
               EXPECT_EQ(key ? key->size() : 0, 44u);  // base64 of 32 bytes, no newline
               EXPECT_EQ(g.fake.Mode(kLuksKeyFile), 0600u);
               return base::RunResult{};
             });
         g.fake.runner.Expect(kImport).Reply([&g](const testing::RecordedCall&) {
           std::string token = g.fake.File(kLuksTokenFile).value_or("");
           EXPECT_EQ(g.fake.Mode(kLuksTokenFile), 0600u);
           // The pattern fixes the field order and the length: 32 bytes in base64 are 43
           // characters and one "=".
           EXPECT_THAT(token,
                       ::testing::MatchesRegex(
                           R"(\{"keyslots":\["0"\],"pelmor_passphrase":"[A-Za-z0-9+/]{43}=",)"
                           R"("type":"pelmor-clear"\})"));
           // The token must carry the very passphrase that the key file holds. A missing key file
           // becomes "?", a character the token cannot contain, so the check would fail.
           EXPECT_NE(token.find(g.fake.File(kLuksKeyFile).value_or("?")), std::string::npos);
           return base::RunResult{};
         });
         g.ExpectOpenMakesTheMapping();
         g.ExpectBuild(kMapping, "4194304 25599");
         g.fake.runner.Expect({"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"});
         g.fake.runner.Expect({"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"});
       },
       {kProbe,
        kActivate,
        kBlankCheck,
        format("aes-xts-plain64", "512"),
        kImport,
        kOpen,
        {"pvcreate", kMapping},
        {"vgcreate", "pelmorvol", kMapping},
        kVgs,
        {"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"},
        {"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"}},
       "fresh"},
      {"probe exit 4",
       "off",
       [](Guest& g) { g.fake.runner.Expect(kProbe).ExitCode(4); },
       {kProbe},
       "cryptsetup could not read /dev/vdb (see the unit's journal for what it said): refusing "
       "to treat it as blank, because the next step would luksFormat over a header this node "
       "cannot rule out -- a busy or failing device is the likely cause, and a genuinely "
       "unformatted disk answers"},
      {"probe not started",
       "off",
       [](Guest& g) { g.fake.runner.Expect(kProbe).Error(base::Error("exec: not found")); },
       {kProbe},
       "cryptsetup could not read /dev/vdb (see the unit's journal for what it said): refusing "
       "to treat it as blank, because the next step would luksFormat over a header this node "
       "cannot rule out -- a busy or failing device is the likely cause, and a genuinely "
       "unformatted disk answers"},
      {"no token 0",
       "adiantum",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe);
         // The command's output is not part of the expected error, which ends at the exit status.
         g.fake.runner.Expect(kExport).ExitCode(1).Output("Token 0 is not in use.\n");
       },
       {kProbe, kExport},
       "export the pelmor-clear token from /dev/vdb: exit status 1"},
      {"token of another type",
       "adiantum",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe);
         // The passphrase is not empty here, so the refusal rests on the type alone.
         g.ExpectExportOf(R"({"type":"systemd-tpm2","pelmor_passphrase":"x"})");
       },
       {kProbe, kExport},
       "/dev/vdb holds no pelmor-clear token: this node cannot open its own volume"},
      {"token with an empty passphrase",
       "adiantum",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe);
         // The reverse of the case above: the type is right, and the empty passphrase alone causes
         // the refusal.
         g.ExpectExportOf(R"({"type":"pelmor-clear","pelmor_passphrase":""})");
       },
       {kProbe, kExport},
       "/dev/vdb holds no pelmor-clear token: this node cannot open its own volume"},
      {"token that is no JSON",
       "adiantum",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe);
         // The export succeeds but leaves cut-off JSON, so the error comes from decoding, and no
         // open is tried.
         g.ExpectExportOf("{");
       },
       {kProbe, kExport},
       "parse the token on /dev/vdb: unexpected end of JSON input"},
      {"a byte that is not zero",
       "adiantum",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate).ExitCode(5);
         std::string disk(16 * kMiB, '\0');
         // The message counts bytes from 0, so it names this same index.
         disk[1234567] = 'x';
         g.fake.runner.Expect(kBlankCheck).Output(std::move(disk));
       },
       {kProbe, kActivate, kBlankCheck},
       "refusing to luksFormat /dev/vdb, which is not provably blank: formatting would "
       "crypto-erase whatever is on it, so a damaged or foreign disk is left for a person to look "
       "at, and a disk meant for reuse must be zeroed first: byte 1234567 of its first 16 MiB is "
       "not zero"},
      {"a device under 16 MiB",
       "adiantum",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate).ExitCode(5);
         // All zeros but only 1 MiB of them: the short length by itself must stop the format.
         g.fake.runner.Expect(kBlankCheck).Output(std::string(kMiB, '\0'));
       },
       {kProbe, kActivate, kBlankCheck},
       "refusing to luksFormat /dev/vdb, which is not provably blank: formatting would "
       "crypto-erase whatever is on it, so a damaged or foreign disk is left for a person to look "
       "at, and a disk meant for reuse must be zeroed first: reading its first 16 MiB returned "
       "1048576 bytes"},
      {"a group of two extents",
       "off",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate).ExitCode(5);
         // The bitmaps and the 1 MiB fit into one extent, and the added one makes 2, the whole
         // group. The size is known only from the finished group, so pvcreate and vgcreate have
         // already run when the error comes.
         g.ExpectBuild(kDevice, "4194304 2\n");
       },
       {kProbe, kActivate, {"pvcreate", kDevice}, {"vgcreate", "pelmorvol", kDevice}, kVgs},
       "pelmorvol has 2 extents of 4194304 bytes and the metadata alone needs 2: the disk is too "
       "small for a data volume"},
      {"a failing group command carries its output",
       "off",
       [](Guest& g) {
         g.fake.runner.Expect(kProbe).ExitCode(1);
         g.fake.runner.Expect(kActivate).ExitCode(5);
         // The output is trimmed on both sides before it joins the message, and a failed pvcreate
         // must stop the build before vgcreate.
         g.fake.runner.Expect({"pvcreate", kDevice}).ExitCode(5).Output("  Device busy\n");
       },
       {kProbe, kActivate, {"pvcreate", kDevice}},
       "pvcreate /dev/vdb: exit status 5: Device busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guest for each case, so no file, device or expectation carries over.
    Guest g;
    c.script(g);
    base::Result<bool> fresh = g.Build(tier(c.mode));
    // Other values of `want` are taken as the full error message.
    if (c.want == "fresh" || c.want == "found") {
      ASSERT_TRUE(fresh) << fresh.error().message();
      EXPECT_EQ(*fresh, c.want == "fresh");
    } else {
      ASSERT_FALSE(fresh);
      EXPECT_EQ(fresh.error().message(), c.want);
    }
    // Order counts: the lists must match from the first command to the last.
    EXPECT_EQ(g.Commands(), c.commands);
    // A command without an expectation is recorded as unexpected, which catches calls that a
    // script did not foresee.
    EXPECT_THAT(g.fake.runner.Unexpected(), IsEmpty());
    // No secret outlives the build, whichever way it ended.
    EXPECT_FALSE(g.fake.File(kLuksKeyFile));
    EXPECT_FALSE(g.fake.File(kLuksTokenFile));
  }
}

TEST(BuildTierTest, AStopDuringOpenLeavesNoSecretFile) {
  Guest g;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Build reads the context from the guest, so the cancellable one must be in place before the
  // call.
  g.ctx = ctx;
  g.fake.runner.Expect(kProbe);
  g.ExpectExportOf(R"({"type":"pelmor-clear","pelmor_passphrase":"c2VjcmV0"})");
  // The reply adds no mapping, because the open did not finish. At this point the key file exists,
  // and the token file has already been removed by clearKey.
  g.fake.runner.Expect(kOpen).Reply([&cancel](const testing::RecordedCall&) {
    cancel();  // the stop arrives while cryptsetup runs and kills it
    base::RunResult killed;
    killed.exit = base::ExitInfo::Signaled(9);
    killed.status = base::Fail(base::ExitStatusError(killed.exit));
    return killed;
  });
  base::Result<bool> fresh = g.Build(tier("adiantum"));
  ASSERT_FALSE(fresh);
  // The message ends in a colon and a blank because this runner keeps the separator even when the
  // command printed nothing.
  EXPECT_EQ(fresh.error().message(),
            "cryptsetup open --key-file /run/pelmor/luks.key /dev/vdb pelmorvol-crypt: signal: "
            "killed: ");
  // The token goes first, when clearKey returns, and the key goes after the killed open. The
  // second removal comes after the cancel, which is why removals run under a context that no stop
  // cancels.
  EXPECT_THAT(g.Removals(), ElementsAre(kRemoveToken, kRemoveKey));
  EXPECT_FALSE(g.fake.File(kLuksKeyFile));
  EXPECT_FALSE(g.fake.File(kLuksTokenFile));
}

TEST(MetadataSizingTest, ExtentsForTheBitmapOfEveryPeer) {
  struct Case {
    int64_t size, count, peers, want;
  } cases[] = {
      {4 * kMiB, 25599, 4, 5},     // 100 GiB: the example of the sizing rule
      {4 * kMiB, 25599, 1, 3},     // one slot still needs its whole bitmap and the 1 MiB
      {4 * kMiB, 25599, 32, 27},   // the bitmap grows with the slots
      {4 * kMiB, 1024, 4, 2},      // a bitmap of whole pages needs no rounding
      {4 * kMiB, 3, 4, 2},         // leaves one extent of data
      {4 * kMiB, 2, 4, 2},         // leaves none: too small
      {32 * kMiB, 100000, 8, 26},  // larger extents
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metadataExtents({c.size, c.count}, c.peers), c.want)
        << c.size << " x " << c.count << ", " << c.peers << " peers";
  }
}

// The rows pair modes with processors. Adiantum is chosen even without AES, "off" ignores a
// processor that has it, and "auto" follows the processor. A Features line counts like a flags
// line, while the word in a model name does not, and "AUTO" shows that case matters.
TEST(TierPartsTest, CipherByModeAndProcessor) {
  struct Case {
    std::string mode, cpuinfo, cipher, key_size, error;
  } cases[] = {
      {"off", kAesCpu, "", "", ""},
      {"adiantum", kPlainCpu, "xchacha12,aes-adiantum-plain64", "256", ""},
      {"auto", kAesCpu, "aes-xts-plain64", "512", ""},
      {"auto", kPlainCpu, "", "", ""},
      {"auto", "Features\t: fp asimd aes pmull\n", "aes-xts-plain64", "512", ""},
      {"auto", "model name\t: aes\nflags : fpu\n", "", "", ""},
      {"", kAesCpu, "", "", R"("" is not an encryption mode)"},
      {"AUTO", kAesCpu, "", "", R"("AUTO" is not an encryption mode)"},
  };
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    fake.AddFile("/proc/cpuinfo", c.cpuinfo);
    base::Result<Cipher> cipher = resolveCipher(fake, c.mode);
    // For a refused mode the message is the whole expectation, and there is no cipher to look at.
    if (!c.error.empty()) {
      EXPECT_EQ(cipher.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(cipher) << c.mode;
    EXPECT_EQ(cipher->cipher, c.cipher) << c.mode << c.cpuinfo;
    EXPECT_EQ(cipher->key_size, c.key_size);
  }
  // This fake has no /proc/cpuinfo. Under "auto" that is an error and not a quiet fall back to no
  // encryption.
  testing::FakeExecutor unreadable;
  EXPECT_EQ(resolveCipher(unreadable, "auto").error().message(),
            "read /proc/cpuinfo: open /proc/cpuinfo: no such file or directory");
}

// Covers the figures alone, the figures after a warning, a failed command, too few words and
// numbers that do not parse. The last two rows separate text that is no integer from one too large
// for 64 bits.
TEST(TierPartsTest, ExtentsAsVgsPrintsThem) {
  struct Case {
    std::string output;
    int code;
    std::string want;  // "size count" or the error
  } cases[] = {
      {"  4194304 25599\n", 0, "4194304 25599"},
      {"  WARNING: something\n  4194304 12\n", 0, "4194304 12"},
      {"  Volume group \"pelmorvol\" not found\n", 5,
       R"(vgs pelmorvol: exit status 5: Volume group "pelmorvol" not found)"},
      {"", 0, R"(vgs pelmorvol: cannot read extent size and count from "")"},
      {"4194304\n", 0, R"(vgs pelmorvol: cannot read extent size and count from "4194304")"},
      {"4.0m 12", 0,
       R"(vgs pelmorvol: extent size "4.0m": strconv.ParseInt: parsing "4.0m": invalid syntax)"},
      {"4194304 99999999999999999999", 0,
       R"(vgs pelmorvol: extent count "99999999999999999999": strconv.ParseInt: parsing )"
       R"("99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    fake.runner.Expect(kVgs).Output(c.output).ExitCode(c.code);
    base::Result<Extents> got = vgExtents(base::Context::Background(), fake, "pelmorvol");
    // Both outcomes are compared with the same `want` text, so a result of the wrong kind fails
    // the comparison as well.
    if (got) {
      EXPECT_EQ(std::to_string(got->size) + " " + std::to_string(got->count), c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace pelmor::guestagent::internal
