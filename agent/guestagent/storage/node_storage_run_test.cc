/*
 * Runs the node-storage sequence against a FakeExecutor and compares the full list of commands, in
 * order, with the one each situation calls for. The constants name single commands, and kBuilt and
 * kFound join them into the two ways a data tier can come up. A case pairs a specification with a
 * function that scripts the disk's answers. Besides the commands, the tests compare the files
 * replaced, the probe's journal line and the error. A second test follows runs that end early.
 */
#include "agent/guestagent/storage/node_storage_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "agent/guestagent/storage/tier.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using ::testing::IsEmpty;
using Argv = std::vector<std::string>;

constexpr char kDataLV[] = "/dev/mapper/pelmorvol-data";
constexpr char kMetaLV[] = "/dev/mapper/pelmorvol-meta";
constexpr char kResFile[] = "/run/pelmor/drbd.d/r0.res";
// Two lines on purpose: the probe looks for the phrase in the first, and the journal line must
// quote that one without the second.
constexpr char kNoMetadata[] =
    "No valid meta data found\n\n ==> Use 'drbdadm create-md res' to initialize meta data "
    "area. <==\n";

const Argv kModule{"modprobe", "dm-mirror"};
const Argv kProbeLuks{"cryptsetup", "isLuks", "/dev/vdb"};
const Argv kActivate{"vgchange", "-ay", "pelmorvol"};
const Argv kPv{"pvcreate", "/dev/vdb"};
const Argv kVg{"vgcreate", "pelmorvol", "/dev/vdb"};
// Asking for bytes without suffix or headings makes the answer two plain numbers, such as "4194304
// 25599".
const Argv kVgs{"vgs",
                "--noheadings",
                "--nosuffix",
                "--units",
                "b",
                "-o",
                "vg_extent_size,vg_extent_count",
                "pelmorvol"};
// The group in blankDisk has 25599 extents of 4194304 bytes. 25594 go to the data LV, and the 5
// that are left, 20 MiB, go to the metadata LV through 100%FREE.
const Argv kDataLVCreate{"lvcreate", "-l", "25594", "-n", "data", "pelmorvol"};
const Argv kMetaLVCreate{"lvcreate", "-l", "100%FREE", "-n", "meta", "pelmorvol"};
const Argv kMkfs{
    "mkfs.btrfs",   "-f",
    "--nodesize",   "16384",
    "--sectorsize", "4096",
    "--metadata",   "dup",
    "--data",       "single",
    "--csum",       "crc32c",
    "--features",   "extref,skinny-metadata,no-holes,free-space-tree,block-group-tree,squota",
    kDataLV};
const Argv kDumpMd{"drbdmeta", "/dev/drbd0", "v09", kMetaLV, "flex-external", "dump-md"};
// The 4 is max_peers from spec().
const Argv kCreateMd{"drbdadm", "create-md", "--max-peers=4", "--force", "r0"};
const Argv kUp{"drbdadm", "up", "r0"};
const Argv kDisconnect{"drbdadm", "disconnect", "r0"};
const Argv kNewUuid{"drbdadm", "new-current-uuid", "--clear-bitmap", "r0/0"};
const Argv kStart{"systemctl", "start", "drbd@r0.target"};
const Argv kWipeMd{"drbdmeta", "--force", "/dev/drbd0", "v09", kMetaLV, "flex-external", "wipe-md"};
const Argv kRemoveRes{"rm", "-f", kResFile};

// Both lists copy the vectors above and must stay below them, since objects at namespace scope in
// one file are initialised in the order they are defined.
const std::vector<Argv> kBuilt{kProbeLuks, kActivate, kPv, kVg, kVgs, kDataLVCreate, kMetaLVCreate};
const std::vector<Argv> kFound{kProbeLuks, kActivate};

// One data tier on /dev/vdb with its metadata in a second LV. `replicated` also decides the device
// and whether there is a resource text; fresh_init and convert are passed through as given.
nodestorage::Spec spec(bool replicated, bool fresh_init, std::string convert = "") {
  nodestorage::Spec s;
  s.tiers =
      std::vector<nodestorage::Tier>{{"data", "/dev/vdb", "pelmorvol", "data", "meta", "off"}};
  s.resource.name = "r0";
  s.resource.replicated = replicated;
  s.resource.device = replicated ? "/dev/drbd0" : kDataLV;
  s.resource.max_peers = 4;
  s.resource.config = replicated ? "resource r0 {}\n" : "";
  s.resource.fresh_init = fresh_init;
  s.resource.convert = std::move(convert);
  return s;
}

// No tiers are set, so the run has no module to load, nothing to build and nothing to probe.
nodestorage::Spec witness() {
  nodestorage::Spec s;
  s.resource.name = "r0";
  s.resource.replicated = true;
  s.resource.diskless = true;
  s.resource.device = "/dev/drbd0";
  s.resource.config = "resource r0 {}\n";
  s.resource.convert = "later";  // not examined for a diskless node
  return s;
}

// The disk as a run finds it: blank (built now) or holding the tier.
void blankDisk(testing::FakeExecutor& fake) {
  // Exit 1 from isLuks says that the disk is not encrypted, which is an answer and not a failure.
  fake.runner.Expect(kProbeLuks).ExitCode(1);
  // Activation fails because the volume group does not exist yet, and the run goes on to create
  // it.
  fake.runner.Expect(kActivate).ExitCode(5);
  fake.runner.Expect(kPv);
  fake.runner.Expect(kVg);
  fake.runner.Expect(kVgs).Output("4194304 25599\n");
  fake.runner.Expect(kDataLVCreate);
  fake.runner.Expect(kMetaLVCreate);
}
void builtDisk(testing::FakeExecutor& fake) {
  fake.runner.Expect(kProbeLuks).ExitCode(1);
  fake.runner.Expect(kActivate);
  // Activation succeeds and both device nodes exist, so the tier counts as found and nothing is
  // created.
  fake.AddBlockDevice(kDataLV);
  fake.AddBlockDevice(kMetaLV);
}

// Flattens the lists in the order given, so a case can be written as module, then tier, then the
// steps of its own.
std::vector<Argv> concat(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(NodeStorageRunTest, EachSituationRunsItsCommands) {
  struct Case {
    std::string name;
    nodestorage::Spec spec;
    // Scripts just the answers that matter to the case, while `commands` below lists the whole
    // sequence expected.
    std::function<void(testing::FakeExecutor&)> disk;
    std::vector<Argv> commands;
    std::string topology;
    std::string diag;
    // Empty stands for a run that succeeds.
    std::string error;
  } cases[] = {
      {"seed of a new flock", spec(true, true), blankDisk,
       concat({{kModule}, kBuilt, {kMkfs, kCreateMd, kUp, kDisconnect, kNewUuid, kStart}}), "flock",
       "", ""},
      {"member joining a flock", spec(true, false), blankDisk,
       concat({{kModule}, kBuilt, {kCreateMd, kStart}}), "flock", "", ""},
      {"member at a later boot, metadata found", spec(true, true),
       [](testing::FakeExecutor& f) {
         // The specification still says fresh_init, but the tier is found and its metadata is
         // present, so there is no mkfs, no create-md and no new UUID.
         builtDisk(f);
         f.runner.Expect(kDumpMd).Output("version \"v09\";\n# bitmap\n");
       },
       concat({{kModule}, kFound, {kDumpMd, kStart}}), "flock",
       "node storage: DRBD metadata present on /dev/mapper/pelmorvol-meta (version \"v09\";)\n",
       ""},
      {"member at a later boot, metadata absent", spec(true, false),
       [](testing::FakeExecutor& f) {
         builtDisk(f);
         // The metadata is created on a tier that already exists. With fresh_init false the start
         // follows at once, without the up, disconnect and new UUID of a seed.
         f.runner.Expect(kDumpMd).ExitCode(255).Output(kNoMetadata);
       },
       concat({{kModule}, kFound, {kDumpMd, kCreateMd, kStart}}), "flock",
       "node storage: no DRBD metadata on /dev/mapper/pelmorvol-meta (No valid meta data "
       "found)\n",
       ""},
      {"member whose probe fails otherwise creates nothing", spec(true, false),
       [](testing::FakeExecutor& f) {
         builtDisk(f);
         // The probe fails without the phrase for missing metadata, so it counts as present and
         // create-md must not appear in the list.
         f.runner.Expect(kDumpMd).ExitCode(20).Output("open(/dev/mapper/x) failed: EIO\n");
       },
       concat({{kModule}, kFound, {kDumpMd, kStart}}), "flock",
       "node storage: DRBD metadata present on /dev/mapper/pelmorvol-meta (open(/dev/mapper/x) "
       "failed: EIO)\n",
       ""},
      {"witness", witness(), [](testing::FakeExecutor&) {}, {kStart}, "flock", "", ""},
      {"node alone, built now", spec(false, true), blankDisk, concat({{kModule}, kBuilt, {kMkfs}}),
       "alone", "", ""},
      {"node alone, found, no metadata", spec(false, false),
       [](testing::FakeExecutor& f) {
         builtDisk(f);
         // Nothing to refuse and nothing to wipe: the lone run ends well with the probe as its
         // last command.
         f.runner.Expect(kDumpMd).ExitCode(255).Output(kNoMetadata);
       },
       concat({{kModule}, kFound, {kDumpMd}}), "alone",
       "node storage: no DRBD metadata on /dev/mapper/pelmorvol-meta (No valid meta data "
       "found)\n",
       ""},
      {"node alone, metadata present, convert", spec(false, false, "disable"),
       [](testing::FakeExecutor& f) {
         builtDisk(f);
         // Succeeds with no output, which counts as present and leaves empty brackets in the
         // journal line.
         f.runner.Expect(kDumpMd);
         f.runner.Expect(kWipeMd);
         f.runner.Expect(kRemoveRes);
       },
       concat({{kModule}, kFound, {kDumpMd, kWipeMd, kRemoveRes}}), "alone",
       "node storage: DRBD metadata present on /dev/mapper/pelmorvol-meta ()\n", ""},
      {"node alone, metadata present, no convert intent", spec(false, false),
       [](testing::FakeExecutor& f) {
         builtDisk(f);
         // The same probe as in the case before, but without a convert value the run ends in the
         // refusal and wipes nothing.
         f.runner.Expect(kDumpMd);
       },
       concat({{kModule}, kFound, {kDumpMd}}), "alone",
       "node storage: DRBD metadata present on /dev/mapper/pelmorvol-meta ()\n",
       "node storage: /dev/mapper/pelmorvol-meta holds DRBD metadata but the spec says this node "
       "is alone -- refusing to bring the volume up outside the flock that metadata belongs to "
       "(a forgotten pairing? restore it, or convert explicitly)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeExecutor fake;
    // An old file is in place before each run, so a rewrite can be told from a file that was left
    // alone.
    fake.AddFile(kResFile, "old resource\n");
    c.disk(fake);
    // Whatever was not scripted succeeds, so that the sequence is what the test compares.
    fake.runner.ExpectPrefix({}).Times(0);
    std::ostringstream diag;
    base::Status run = internal::nodeStorage(base::Context::Background(), fake, c.spec, diag);
    EXPECT_EQ(base::MessageOf(run), c.error);
    // The whole list is compared, so a command that is extra, missing or out of order fails the
    // case.
    EXPECT_EQ(fake.runner.Commands(), c.commands);
    // Checked for the refused case too: the topology is written before the probe, so it is there
    // even when the run then ends in an error.
    EXPECT_EQ(fake.File(internal::kTopologyPath),
              "PELMOR_TOPOLOGY=" + c.topology + "\nPELMOR_RESOURCE=r0\n");
    EXPECT_EQ(fake.Mode(internal::kTopologyPath), 0644u);
    EXPECT_EQ(diag.str(), c.diag);
    // The resource file is written whole on a replicated node and left alone otherwise.
    if (c.spec.resource.replicated) {
      EXPECT_EQ(fake.File(kResFile), "resource r0 {}\n");
      // The topology comes before the resource file, and nothing else is replaced.
      EXPECT_THAT(fake.Replacements(), ::testing::ElementsAre(internal::kTopologyPath, kResFile));
    } else {
      EXPECT_THAT(fake.Replacements(), ::testing::ElementsAre(internal::kTopologyPath));
    }
  }
}

TEST(NodeStorageRunTest, FailuresEndTheRunWhereTheyHappen) {
  {
    // A tier that fails names the tier; nothing after it runs, not even the topology.
    testing::FakeExecutor fake;
    fake.runner.Expect(kModule);
    // Exit 4 is neither yes nor no, unlike the 1 in blankDisk. The tier must fail here and not
    // treat the disk as blank.
    fake.runner.Expect(kProbeLuks).ExitCode(4);
    std::ostringstream diag;
    base::Status run =
        internal::nodeStorage(base::Context::Background(), fake, spec(true, true), diag);
    // The wrapper puts "tier data: " in front. Just the start is compared, so the rest of the
    // message is left open.
    EXPECT_THAT(base::MessageOf(run),
                ::testing::StartsWith("tier data: cryptsetup could not read"));
    EXPECT_FALSE(fake.File(internal::kTopologyPath));
  }
  {
    // A failing file system stops the run before the topology is written.
    testing::FakeExecutor fake;
    fake.runner.Expect(kModule);
    blankDisk(fake);
    // A lone node with fresh_init makes its file system directly after the tier is built, so this
    // is the first command to fail.
    fake.runner.Expect(kMkfs).ExitCode(1).Output("ERROR: unrecognized filesystem feature\n");
    std::ostringstream diag;
    base::Status run =
        internal::nodeStorage(base::Context::Background(), fake, spec(false, true), diag);
    // Command line, exit status and output in one line; the newline that ended the output is
    // trimmed.
    EXPECT_EQ(base::MessageOf(run),
              "mkfs.btrfs -f --nodesize 16384 --sectorsize 4096 --metadata dup --data single "
              "--csum crc32c --features "
              "extref,skinny-metadata,no-holes,free-space-tree,block-group-tree,squota "
              "/dev/mapper/pelmorvol-data: exit status 1: ERROR: unrecognized filesystem feature");
    EXPECT_FALSE(fake.File(internal::kTopologyPath));
  }
  {
    // The flag's reader: the file first, then its checks.
    testing::FakeExecutor fake;
    std::ostringstream diag;
    // The fake holds no specification, so the read itself fails and the error names the path.
    EXPECT_EQ(base::MessageOf(NodeStorage(base::Context::Background(), fake, diag)),
              "read /run/pelmor/node-storage.json: open /run/pelmor/node-storage.json: no such "
              "file or directory");
    // The JSON is well formed, but a key the specification does not know is refused and not
    // ignored.
    fake.AddFile(std::string(nodestorage::kSpecPath), R"({"resource":{"name":"r0"},"x":1})");
    EXPECT_EQ(base::MessageOf(NodeStorage(base::Context::Background(), fake, diag)),
              "node storage: json: unknown field \"x\"");
    // Covers both calls above: a specification that cannot be read stops the run before its first
    // command.
    EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  }
}

}  // namespace
}  // namespace pelmor::guestagent
