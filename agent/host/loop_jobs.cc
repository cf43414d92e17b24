/*
 * Runs the upkeep, memory and alerting work of an observe loop, deciding at each call which jobs
 * have what they need. An adapter presents the guest client through the interfaces the guest jobs
 * expect, while the schedulers and alerters keep their state in members between ticks. Successive
 * ticks therefore have to go to the same object. Results leave through the notifier and the log,
 * not through return values.
 */
#include "agent/host/loop_jobs.h"

#include "agent/host/backup/backup_record.h"
#include "agent/platform/guest.h"

namespace pelmor::host {

// The guest client as the upkeep jobs see it.
class loopJobs::guestJobs final : public memberTaker, public recorderChecker, public filesTicker {
 public:
  // One adapter implements all three interfaces, so periodic can pass the same object to consider,
  // checkRecorder and tickFiles. The client is borrowed and has to outlive it.
  explicit guestJobs(guestagent::Client& c) : c_(c) {}

  base::Result<std::string> AppInstalled(const base::Context& ctx, std::string_view app) override {
    return c_.AppInstalled(ctx, app);
  }
  base::Result<std::vector<manifest::SnapshotEntry>> Members(const base::Context& ctx,
                                                             std::string_view app) override {
    return c_.Members(ctx, app);
  }
  base::Result<guestagent::QuiescedResult> QuiescedSnapshot(const base::Context& ctx,
                                                            std::string_view app,
                                                            std::string_view data_dir,
                                                            std::string_view dest,
                                                            std::string_view sidecar) override {
    return c_.QuiescedSnapshot(ctx, app, data_dir, dest, sidecar);
  }
  base::Status Snapshot(const base::Context& ctx, std::string_view data_dir, std::string_view dest,
                        std::string_view sidecar) override {
    return c_.Snapshot(ctx, data_dir, dest, sidecar);
  }
  // The capability answers are asked of the client at each call and not cached here.
  bool SupportsMembers() const override { return c_.SupportsMembers(); }
  bool SupportsQuiescedSnapshot() const override { return c_.SupportsQuiescedSnapshot(); }
  bool SupportsSnapshotMember() const override { return c_.SupportsSnapshotMember(); }

  base::Result<bool> HassDBCheck(const base::Context& ctx) override { return c_.HassDBCheck(ctx); }
  base::Result<guestagent::hass::DBCheckState> HassDBCheckResult(
      const base::Context& ctx) override {
    return c_.HassDBCheckResult(ctx);
  }
  base::Status HassDBRestore(const base::Context& ctx, std::string_view member) override {
    return c_.HassDBRestore(ctx, member);
  }

  base::Result<bool> FilesTick(const base::Context& ctx) override { return c_.FilesTick(ctx); }
  base::Result<guestagent::FilesTickState> FilesTickResult(const base::Context& ctx) override {
    return c_.FilesTickResult(ctx);
  }
  bool SupportsFilesTick() const override { return c_.SupportsFilesTick(); }

 private:
  guestagent::Client& c_;
};

namespace {

// Fills in nothing but the QMP socket, so the handle suits calls that go through that socket, such
// as the memory ones below. It is built anew for each call.
platform::Guest machineOf(const Config& cfg) {
  return platform::Guest({}, cfg.qmp_sock, {}, nullptr);
}

}  // namespace

// `cfg` and `logf` are kept by reference, and the memory callbacks also refer to `cfg`, so both
// have to outlive this object. `deps` is copied, but the pointers inside it stay borrowed. A null
// client leaves guest_ empty, which periodic checks.
loopJobs::loopJobs(const Config& cfg, notify::Notifier* n, const base::Logf& logf,
                   guestagent::Client* client, const LoopJobsDeps& deps, BackupGuest* backup)
    : cfg_(cfg),
      n_(n),
      logf_(logf),
      deps_(deps),
      guest_(client != nullptr ? std::make_unique<guestJobs>(*client) : nullptr),
      checker_{.loc = householdLocation(), .done = "", .waiting = {}},
      backup_guest_(backup),
      backup_(householdLocation(), deps.offsite.provider ? deps.offsite : ThisMachineOffsiteProbe(),
              deps.documents),
      memory_([&cfg](const base::Context& ctx) { return machineOf(cfg).MemoryMB(ctx); },
              [&cfg](const base::Context& ctx) { return machineOf(cfg).AddMemory(ctx); },
              deps.readers.mem_total_mb),
      clock_(deps.readers.ntp_synced),
      disk_(deps.readers.disk_free_mb),
      smart_(deps.readers.data_disks, deps.readers.read_smart) {}

// Defined here because guestJobs is an incomplete type in the header, and unique_ptr needs the
// complete one to delete it.
loopJobs::~loopJobs() = default;

void loopJobs::periodic(const base::Context& ctx, bool serving, base::Clock& clock) {
  // Without a guest client the backup step is skipped too, although it works through
  // backup_guest_.
  if (guest_ == nullptr) return;
  {
    // Clock sampling gets its own time limit, so a slow guest cannot hold up the jobs after it for
    // longer than that. Those run on the caller's context. The clock is read again for each job,
    // so time spent in one is visible to the next.
    auto [pass, cancel] = base::WithTimeout(ctx, kClockSampleBudget);
    consider(cfg_, pass, *guest_, sampler_, serving, clock.Now(), logf_);
    cancel();
  }
  checkRecorder(cfg_, ctx, *guest_, checker_, serving, clock.Now(), n_, logf_);
  backup(cfg_, ctx, backup_guest_, backup_, serving, clock.Now(), n_, logf_);
  tickFiles(cfg_, ctx, *guest_, files_, serving, clock.Now(), n_, logf_);
}

void loopJobs::pushBackup(const base::Context& ctx, const base::Logf& logf) {
  // The view is a local, so the pointer passed on is good for this one call. backup_pushed_ is
  // what carries over to the next.
  const backupScheduleView view{.offsite_in = backup_.offsite.in(),
                                .offsite_synced = backup_.offsite.synced(),
                                .running = backup_.waiting};
  pushBackupView(cfg_, ctx, backup_guest_, &view, backup_pushed_, logf);
}

void loopJobs::memory(const base::Context& ctx, base::SteadyTime now,
                      const telemetry::NodeResources* fresh,
                      const telemetry::NodeResources* latest) {
  // Without a reading of the PC's memory every growth would meet a ceiling of 0: no step at all
  // rather than a false "out of memory to give".
  if (cfg_.qmp_sock.empty() || !deps_.readers.mem_total_mb) return;
  memory_.run(cfg_, ctx, n_, logf_, now, fresh, latest);
}

void loopJobs::alerters(const base::Context& ctx, const NodeSnapshot& snap, base::Time now) {
  // The redundancy and sleep alerters are lent and may be absent; the others belong to this
  // object. All of them get the same `now`, so one tick has one time.
  if (deps_.redundancy != nullptr) deps_.redundancy->observe(ctx, snap.cluster, now);
  clock_.observe(ctx, n_, cfg_.node, logf_, now);
  if (deps_.sleep != nullptr) deps_.sleep->observe(ctx, n_, cfg_.node, logf_, now);
  // Called even when the status reading failed: `!snap.err` tells the alerter whether the app list
  // can be relied on, so an empty list after an error need not look like apps that are gone.
  apps_.observe(ctx, n_, cfg_.node, !snap.err, snap.cluster.Serving(), snap.status.apps, now,
                logf_);
  // The disk alerters are skipped when the config names no path for them to watch.
  if (!cfg_.state_disk.empty()) disk_.observe(ctx, n_, cfg_.node, cfg_.state_disk, now, logf_);
  if (!cfg_.data_disk.empty()) smart_.observe(ctx, n_, cfg_.node, cfg_.data_disk, now, logf_);
}

}  // namespace pelmor::host
