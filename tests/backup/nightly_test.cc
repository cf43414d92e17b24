// The host's nightly backup end to end: the schedule on a fake night at 02:00 household time
// asks the guest's real backup code over a control channel, which runs restic against the host's
// backup store; the night is recorded, the alert raised and resolved, the card written. All in a
// private mount and network namespace over a squota volume.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <filesystem>

#include "agent/guestagent/client/client.h"
#include "agent/guestagent/core/job_slot.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/serve.h"
#include "agent/guestfirmware/fd_stream.h"
#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_folder_choice.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/backup/backup_schedule.h"
#include "agent/host/backup/backup_store.h"
#include "agent/host/backup/backup_test_support.h"
#include "agent/host/guest/guest_client.h"
#include "base/connection.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"
#include "tests/backup/volume_apps.h"

namespace pelmor::guestagent::internal {
namespace {

namespace fs = std::filesystem;

class Night : public VolumeApps {
 public:
  void SetUp() override {
    VolumeApps::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // Debian 12's restic, not the guest's: from 0.17 on restic retries the store's 503 for an
    // unplugged folder for 15 minutes, so the guest's night would outlast this test's wait.
    if (!base::LookPath("restic")) PELMOR_SKIP_WITHOUT_PEER("restic is not installed");
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    // The store listens on its fixed port: in a network namespace of this test's own.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(base::RunChecked(ctx_, {"ip", "link", "set", "lo", "up"}));

    cfg_.cfg.system_host_cidr = "127.0.0.1/8";
    auto [serve, stop] = base::WithCancel(ctx_);
    stop_ = stop;
    tasks_.Go([this, serve] {
      host::ServeBackupStore(
          serve, [cfg = cfg_.cfg] { return host::backupFolder(cfg); },
          [cfg = cfg_.cfg] { return host::backupCandidateDir(cfg); }, "127.0.0.1", "127.0.0.1",
          cfg_.cfg.backup->store_secret, store_log_.log());
    });
    ASSERT_TRUE(storeListens());

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    guest_port_ = std::make_unique<guestfirmware::FdStream>(fds[1], "guest");
    tasks_.Go([this] {
      (void)ServeStamped(ctx_, *guest_port_, os_, guest_log_.log(), "/run/pelmor/.host-contact",
                         nullptr, nullptr, &jobs_);
    });
    guest_ = std::make_shared<host::GuestClient>(
        std::make_unique<Client>(std::make_unique<guestfirmware::FdStream>(fds[0], "host")));

    const std::string notes = manifestText("notes", "1.4.0");
    ASSERT_TRUE(os_.WriteFile("/var/lib/pelmor/.apps/notes.json", notes));
    Area("/var/lib/pelmor/data/notes", "db.sqlite", "rows");
    Member("/var/lib/pelmor/data/notes", std::string(kRingDir) + "/notes-start-20261219T230000Z",
           "notes", "start", notes);
  }

  void TearDown() override {
    if (guest_ != nullptr) guest_->client().Close();
    if (guest_port_ != nullptr) guest_port_->Close();
    if (stop_) stop_();
    tasks_.Wait();
  }

  bool storeListens() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto [dial, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
      auto conn = base::DialTcp(dial, "127.0.0.1:7791");
      cancel();
      if (conn) return true;
      ctx_.WaitFor(std::chrono::milliseconds(50));
    }
    return false;
  }

  // One tick at `at`, then ticks five seconds apart until the run is collected (at most two
  // minutes of real time).
  void runNight(base::Time at) {
    host::backup(cfg_.cfg, ctx_, guest_.get(), sched_, true, at, &n_, log_.log());
    ASSERT_TRUE(sched_.isWaiting()) << base::Join(log_.Lines(), "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    base::Time now = at;
    while (sched_.isWaiting() && std::chrono::steady_clock::now() < deadline) {
      now += std::chrono::seconds(5);
      host::backup(cfg_.cfg, ctx_, guest_.get(), sched_, true, now, &n_, log_.log());
      ctx_.WaitFor(std::chrono::milliseconds(100));  // the guest's run goes on meanwhile
    }
    ASSERT_FALSE(sched_.isWaiting()) << "the run never ended";
  }

  base::Time at(int day, int hour, int minute) {
    return sched_.loc.Date(2026, 12, day, hour, minute);
  }

  host::BackupTestConfig cfg_;
  host::backupScheduler sched_{tz::LoadLocation("Europe/Berlin").value(),
                               host::unsupportedOffsiteProbe(), nullptr};
  testing::ProbeNotifier n_;
  testing::LogCapture log_, guest_log_, store_log_;
  std::unique_ptr<guestfirmware::FdStream> guest_port_;
  std::shared_ptr<host::GuestClient> guest_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
  // The guest's backup jobs run as in the daemon: under the test's context, joined at its end.
  DaemonJobs jobs_{ctx_, tasks_};
};

TEST_F(Night, TwoAMRunsResticThroughTheStoreRecordsRaisesResolvesAndShowsTheCard) {
  EXPECT_TRUE(guest_->client().Handshake(ctx_)) << "hello";
  // 01:59 starts nothing.
  host::backup(cfg_.cfg, ctx_, guest_.get(), sched_, true, at(20, 1, 59), &n_, log_.log());
  EXPECT_FALSE(sched_.isWaiting());

  ASSERT_NO_FATAL_FAILURE(runNight(at(20, 2, 0)));
  host::backupRecord rec = host::readBackupRecord(cfg_.cfg);
  ASSERT_EQ(rec.nights.size(), 1u) << base::Join(guest_log_.Lines(), "\n");
  EXPECT_EQ(rec.nights[0].error, "") << base::Join(guest_log_.Lines(), "\n");
  EXPECT_FALSE(rec.nights[0].snapshot.empty());
  EXPECT_TRUE(host::isResticRepository(cfg_.folder()));
  EXPECT_EQ(rec.nights[0].size, host::folderSize(ctx_, cfg_.folder()).value());
  auto end = cfg_.cfg.backup->ended.load();
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->detail.starts_with("backed up notes: ")) << end->detail;
  ASSERT_EQ(n_.Got().size(), 1u);
  EXPECT_EQ(n_.Got()[0].kind, "resolved");

  // The card reaches the guest's dashboard folder.
  std::string last;
  host::backupScheduleView view;
  host::pushBackupView(cfg_.cfg, ctx_, guest_.get(), &view, last, log_.log());
  ASSERT_FALSE(last.empty()) << base::Join(log_.Lines(), "\n");
  const std::string card = base::ReadFile("/run/pelmor/dashboard/backup.json").value_or("");
  EXPECT_NE(card.find(rec.nights[0].snapshot), std::string::npos) << card;

  // Two nights into a folder that went away raise the alert; the next good night resolves it.
  const std::string gone = cfg_.tmp.Path("unplugged");
  cfg_.cfg.backup->live.store(gone);
  ASSERT_NO_FATAL_FAILURE(runNight(at(21, 2, 0)));
  ASSERT_NO_FATAL_FAILURE(runNight(at(22, 2, 0)));
  rec = host::readBackupRecord(cfg_.cfg);
  ASSERT_EQ(rec.nights.size(), 3u);
  EXPECT_EQ(rec.nights[0].error,
            "the backup folder " + gone +
                " is not there. If it is on a disk or a network drive, connect it");
  ASSERT_EQ(n_.Got().size(), 2u);
  EXPECT_EQ(n_.Got()[1].kind, "open");
  EXPECT_TRUE(n_.Got()[1].body.starts_with("The last 2 backups on machine n1 did not happen: "))
      << n_.Got()[1].body;
  cfg_.cfg.backup->live.store(cfg_.folder());
  ASSERT_NO_FATAL_FAILURE(runNight(at(23, 2, 0)));
  ASSERT_EQ(n_.Got().size(), 3u);
  EXPECT_EQ(n_.Got()[2].kind, "resolved");
  EXPECT_EQ(host::readBackupRecord(cfg_.cfg).nights.at(0).error, "");
}

TEST_F(Night, AFolderMadeWithAnotherPasswordReadsAsAnotherKey) {
  EXPECT_TRUE(guest_->client().Handshake(ctx_));
  const std::string other = cfg_.tmp.Path("other");
  fs::create_directories(other);
  ASSERT_EQ(::chown(other.c_str(), host::kPerson, host::kPerson), 0);
  testing::TempDir keys;
  keys.WriteFile("pw", "an earlier install's key");
  base::Result<std::string> init = base::RunChecked(
      ctx_, {"restic", "--repo", other, "--password-file", keys.Path("pw"), "--no-cache", "init"});
  ASSERT_TRUE(init) << init.error().message();
  api::DirectiveOutcome look = host::applyBackupFolder(
      cfg_.cfg, ctx_,
      {"f1", "backup-folder", *base::EncodeJson(api::BackupFolder{other, "", false})}, guest_.get(),
      log_.log());
  ASSERT_EQ(look.state, "done") << look.detail;
  auto check = base::DecodeJson<dashboard::BackupFolderCheck>(look.detail);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->other_key) << look.detail;
  EXPECT_TRUE(host::backupCandidateDir(cfg_.cfg).empty());
}

}  // namespace
}  // namespace pelmor::guestagent::internal
