// The guest's backup run, listing, restore and adoption for real: a squota volume on
// /var/lib/pelmor in a private mount namespace with read-only ring members and files versions,
// restic, and the host's backup store on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "agent/guestagent/backup_list.h"
#include "agent/guestagent/backup_restore.h"
#include "agent/guestagent/backup_run.h"
#include "agent/guestagent/file_versions.h"
#include "agent/guestagent/ring_members.h"
#include "base/read_file.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"
#include "testing/host/rest_store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "tests/backup/volume_apps.h"

namespace pelmor::guestagent::internal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Exercises the guest's backup functions against a real restic repository on a loopback store that
// each test starts for itself. Areas and read-only members are laid out through VolumeApps, the
// guest functions or the agent binary then run on them, and the checks read the returned reports,
// the sidecars, the store's key count and what is left on disk. Within a test the steps build on
// one another: listing, restore and adoption use the repository that an earlier step created.
// ExpectNothingLeft follows the operations closely, so that a leftover points at the step just
// before it.
class BackupOnVolume : public VolumeApps {
 public:
  void SetUp() override {
    VolumeApps::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the mount below would go ahead with no volume set up.
    if (IsSkipped() || HasFailure()) return;
    if (!base::LookPath("restic")) PELMOR_SKIP_WITHOUT_PEER("restic is not installed");
    // The run folder of the guest, private to this test's mount namespace.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
  }

  // Nothing of a finished operation is left: no mount under the backup folder, no staging tree,
  // no secret.
  void ExpectNothingLeft() {
    // This lists the mounts of the test process's own namespace, the one in which the in-process
    // calls do their mounting.
    std::string mounts = base::ReadFile("/proc/self/mountinfo").value_or("");
    EXPECT_THAT(mounts, ::testing::Not(HasSubstr("/run/pelmor/backup/")));
    EXPECT_FALSE(fs::exists(kBackupStaging));
    // The iterator throws if /run/pelmor is missing, and SetUp leaves /run empty, so call this
    // helper only after an operation that creates the folder.
    for (const auto& entry : fs::directory_iterator("/run/pelmor")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("backup-secrets")) << entry.path();
    }
  }

  testing::LogCapture log_;
};

TEST_F(BackupOnVolume, BacksUpListsRestoresAndAdopts) {
  const std::string notes = manifestText("notes", "1.4.0");
  // A manifest that does not parse stops the test here with its own message, not later as an app
  // missing from the report.
  ASSERT_TRUE(manifest::Parse(notes)) << manifest::Parse(notes).error().message();
  ASSERT_TRUE(os_.WriteFile("/var/lib/pelmor/.apps/notes.json", notes));
  Area("/var/lib/pelmor/data/notes", "db.sqlite", "rows");
  // The time in the name matters: Member parses it to fill the sidecar's taken_at, so a name
  // without a readable time breaks the setup.
  Member("/var/lib/pelmor/data/notes", std::string(kRingDir) + "/notes-start-20261227T010000Z",
         "notes", "start", notes);
  // This truncates and rewrites the file in the live area alone; the read-only member taken above
  // still holds "rows".
  std::ofstream("/var/lib/pelmor/data/notes/db.sqlite") << "newer rows, not yet a member";
  Area("/var/lib/pelmor/files/notes", "photo.jpg", "pixels");
  Member("/var/lib/pelmor/files/notes",
         std::string(kFilesVersionsDir) + "/notes-clock-20261227T013000Z", "notes", "clock", notes);
  // A kept copy of an app installed no more.
  const std::string old = manifestText("old", "0.9");
  // No .apps/old.json is written, so the sidecar of the kept copy is the one place on the volume
  // with this app's manifest.
  Area("/var/lib/pelmor/data/old", "state", "kept");
  const std::string kept = std::string(kRingDir) + "/old-uninstall-20261226T120000Z";
  Member("/var/lib/pelmor/data/old", kept, "old", "uninstall", old);

  auto started = testing::RestStore::Start();
  ASSERT_TRUE(started) << started.error().message();
  testing::RestStore& store = **started;
  // The id "flock-1" is what ownership is judged by later: listing with the same id gives own as
  // true, listing with "flock-2" gives false.
  BackupReport report = runBackup(ctx_, os_, store.URL(), "flock-1",
                                  {{"flock-id", base::Bytes{'f', '1'}}}, log_.log());
  EXPECT_EQ(report.error, "") << base::Join(log_.Lines(), "\n");
  EXPECT_FALSE(report.snapshot.empty());
  // ElementsAre also checks the order. Both apps have a ring member, but only notes has a files
  // version, hence the shorter files_areas below.
  EXPECT_THAT(report.apps, ElementsAre("notes", "old"));
  EXPECT_FALSE(report.files_snapshot.empty());
  EXPECT_THAT(report.files_areas, ElementsAre("notes"));
  EXPECT_GT(report.files, 0);
  EXPECT_FALSE(report.wrong_key);
  ExpectNothingLeft();
  // The run rewrites the sidecar of the uninstall copy to record that it is backed up, and leaves
  // the sidecar of the start member without that mark.
  EXPECT_THAT(Read(kept + ".json"), HasSubstr("\"backed_up\":true"));
  EXPECT_THAT(Read(std::string(kRingDir) + "/notes-start-20261227T010000Z.json"),
              ::testing::Not(HasSubstr("backed_up")));

  base::Result<std::vector<dashboard::BackupListing>> nights =
      listBackups(ctx_, os_, store.URL(), "flock-1", log_.log());
  ASSERT_TRUE(nights) << nights.error().message();
  ASSERT_EQ(nights->size(), 1u);  // the files night is not one of them
  // Eight characters is the length of restic's short id, so the comparison holds whether either
  // side carries the short or the full form.
  EXPECT_EQ(nights->at(0).id.substr(0, 8), report.snapshot.substr(0, 8));
  EXPECT_TRUE(nights->at(0).own);
  ASSERT_EQ(nights->at(0).apps.size(), 2u);
  EXPECT_EQ(nights->at(0).apps[0].name, "notes");
  EXPECT_EQ(nights->at(0).apps[0].version, "1.4.0");
  EXPECT_EQ(nights->at(0).apps[1].name, "old");
  auto others = listBackups(ctx_, os_, store.URL(), "flock-2", log_.log());
  ASSERT_TRUE(others);
  EXPECT_FALSE(others->at(0).own);
  ExpectNothingLeft();

  // A night without the app leaves nothing in the ring. (A night restored into the ring and read
  // back in the app's container is the guest system image's test.)
  base::Time now = *manifest::SnapshotMemberTime("notes-start-20261227T020000Z");
  // The time passed in also names the member a restore would create, so the check below can build
  // the same name and show that no such subvolume exists.
  base::Result<std::string> missing =
      restoreBackupMember(ctx_, os_, now, store.URL(), "latest", "ghost", log_.log());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("that night has no ghost: "));
  EXPECT_FALSE(IsSubvolume(manifest::SnapshotMember("ghost", "from-backup", now)));
  ExpectNothingLeft();

  // The household key opens it already: nothing is added.
  ASSERT_TRUE(adoptBackup(ctx_, os_, store.URL(), "any old key", log_.log()));
  // The one key is the one made when the first backup initialised the repository.
  EXPECT_EQ(store.Keys(), 1u);
}

TEST_F(BackupOnVolume, AnotherHouseholdsRepositoryIsNeverInitialisedAndCanBeAdopted) {
  const std::string notes = manifestText("notes", "2");
  ASSERT_TRUE(os_.WriteFile("/var/lib/pelmor/.apps/notes.json", notes));
  Area("/var/lib/pelmor/data/notes", "db", "rows");
  Member("/var/lib/pelmor/data/notes", std::string(kRingDir) + "/notes-start-20261227T010000Z",
         "notes", "start", notes);

  auto started = testing::RestStore::Start();
  ASSERT_TRUE(started) << started.error().message();
  testing::RestStore& store = **started;
  testing::TempDir keys;
  keys.WriteFile("old", "the old household's key");
  // restic picks its REST backend by the "rest:" prefix, while the guest functions take the bare
  // URL.
  keys.WriteFile("repository", "rest:" + store.URL());
  ASSERT_TRUE(base::RunChecked(ctx_, {"restic", "--repository-file", keys.Path("repository"),
                                      "--password-file", keys.Path("old"), "--no-cache", "init"}));

  BackupReport report = runBackup(ctx_, os_, store.URL(), "", {}, log_.log());
  EXPECT_TRUE(report.wrong_key);
  EXPECT_EQ(report.error, "the folder holds a backup made with another key");
  EXPECT_TRUE(report.snapshot.empty());
  EXPECT_EQ(store.Keys(), 1u);  // no init, no key added
  ExpectNothingLeft();

  // White space alone counts as no key and gets a different message from a key that fails to open
  // the repository.
  EXPECT_EQ(adoptBackup(ctx_, os_, store.URL(), "  \n", log_.log()).error().message(),
            "no key was given");
  EXPECT_EQ(adoptBackup(ctx_, os_, store.URL(), "not it", log_.log()).error().message(),
            "that key does not open the backup in this folder");
  ExpectNothingLeft();

  // The one-shot flag reads the key from standard input, never from its command line.
  base::RunOptions options;
  // The newline is not part of the key given to init, and adoption has to succeed in spite of it.
  options.input = "the old household's key\n";
  base::RunResult adopted = base::Run(
      ctx_, {PELMOR_GUEST_AGENT_BINARY, "-backup-adopt", store.URL(), "-key", "-"}, options);
  EXPECT_TRUE(adopted.ok()) << adopted.output;
  // One key from init plus the one added by adoption makes two.
  EXPECT_EQ(store.Keys(), 2u);
  ExpectNothingLeft();

  // No key is passed here. A run was refused with wrong_key before the adoption, and this one gets
  // in because a key was added.
  base::RunResult backed = base::Run(ctx_, {PELMOR_GUEST_AGENT_BINARY, "-backup", store.URL()});
  ASSERT_TRUE(backed.ok()) << backed.output;
  // Other output may come before the report, so decoding starts at the first brace.
  base::Result<BackupReport> line =
      base::DecodeFirstJson<BackupReport>(backed.output.substr(backed.output.find('{')));
  ASSERT_TRUE(line) << backed.output;
  EXPECT_FALSE(line->snapshot.empty()) << backed.output;
  EXPECT_THAT(line->apps, ElementsAre("notes"));
  ExpectNothingLeft();
}

TEST_F(BackupOnVolume, NothingToBackUpRunsNoCommand) {
  auto started = testing::RestStore::Start();
  ASSERT_TRUE(started) << started.error().message();
  testing::RestStore& store = **started;
  BackupReport report = runBackup(ctx_, os_, store.URL(), "", {}, log_.log());
  // Comparing the whole text also shows that an empty error, snapshot or app list is left out of
  // the JSON.
  EXPECT_EQ(*base::EncodeJson(report), R"({"files":0,"bytesAdded":0})");
  // restic writes the config file when it initialises a repository, so its absence shows that no
  // init took place.
  EXPECT_FALSE(fs::exists(store.Folder() + "/config"));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
