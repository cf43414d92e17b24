/*
 * Maps the verb names a caller may send to the functions that carry them out. `VerbTable` is the
 * single source: `ByName` indexes it, `Dispatch` and `IsAct` look names up in that index, and
 * `GuestCapabilities` lists the same names for the hello reply, so what is announced and what can
 * be run do not drift apart. The small wrappers at the top give functions with other parameters
 * the one signature the table stores, and turn their results into an `Outcome`.
 */
#include "agent/guestagent/verbs.h"

#include <map>

#include "agent/guestagent/apps/app_pulling.h"
#include "agent/guestagent/apps/app_verbs.h"
#include "agent/guestagent/apps/app_volume_verbs.h"
#include "agent/guestagent/apps/hass_verbs.h"
#include "agent/guestagent/apps/image_verbs.h"
#include "agent/guestagent/apps/mosquitto_verbs.h"
#include "agent/guestagent/backup/backup_job.h"
#include "agent/guestagent/backup/backup_list.h"
#include "agent/guestagent/backup/backup_restore.h"
#include "agent/guestagent/converge_verbs.h"
#include "agent/guestagent/dashboard_records.h"
#include "agent/guestagent/files/files_tick.h"
#include "agent/guestagent/hello.h"
#include "agent/guestagent/net/net_verbs.h"
#include "agent/guestagent/readings/readings.h"
#include "agent/guestagent/ring/hass_db_check.h"
#include "agent/guestagent/ring/hass_db_restore.h"
#include "agent/guestagent/ring_verbs.h"
#include "agent/guestagent/storage/backup_key.h"
#include "agent/guestagent/storage/drbd_status.h"
#include "agent/guestagent/storage/drbd_verbs.h"
#include "agent/guestagent/storage/storage_node.h"
#include "agent/guestagent/timezone.h"
#include "agent/guestagent/units/bin_push.h"
#include "base/quote.h"

namespace pelmor::guestagent {

namespace {

using guestfirmware::Outcome;

// Reads the table that holds this very function. That works because the table is complete before
// `Dispatch` can reach any entry.
Outcome HelloVerb(const VerbCall& call) {
  return Outcome::Of(HelloReply(call.executor, GuestCapabilities()));
}

// A payload that does not decode ends here with the decoder's error, before the time zone is
// touched.
Outcome TimezoneVerb(const VerbCall& call) {
  auto request = base::DecodeJson<TimezoneRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  return Outcome::From(internal::SetTimezone(call.executor, call.run_checked, request->zone));
}

// The payload goes on as raw text, so decoding it and reporting a bad one are up to `StorageNode`.
Outcome StorageNodeVerb(const VerbCall& call) {
  return Outcome::From(StorageNode(call.executor, call.run_checked, call.payload.text));
}

Outcome ChainStartVerb(const VerbCall& call) { return Outcome::From(ChainStart(call.run_checked)); }

Outcome DrbdStatusVerb(const VerbCall& call) {
  return Outcome::From(DrbdStatus(call.ctx, call.executor, call.payload.text));
}

Outcome PowerOffVerb(const VerbCall& call) {
  return Outcome::From(PowerOff(call.ctx, call.executor));
}

// One body serves three verbs. The table holds plain function pointers, which cannot carry a
// captured name, so the name is a template argument and each verb gets a function of its own. The
// folders are read from the environment on every call.
template <const char* kVerb>
Outcome BinVerb(const VerbCall& call) {
  return Outcome::From(
      HandleBin(call.ctx, call.executor, BinDirs::FromEnvironment(), kVerb, call.payload));
}

// Named arrays, because a string literal cannot be a template argument. Each must spell the same
// name as its row in the table, since this is the name `HandleBin` gets to see.
constexpr char kBinStage[] = "bin.stage";
constexpr char kBinTest[] = "bin.test";
constexpr char kBinActivate[] = "bin.activate";

// Built on first use, which C++ makes safe when several threads arrive at once, and never freed.
// The values point into the vector behind `VerbTable`, so that vector must not change once built.
// `emplace` keeps the first entry for a name, so a second row with the same name would be
// announced but never run.
const std::map<std::string_view, const Verb*, std::less<>>& ByName() {
  static const auto* by_name = [] {
    auto* map = new std::map<std::string_view, const Verb*, std::less<>>;
    for (const Verb& verb : VerbTable()) map->emplace(verb.name, &verb);
    return map;
  }();
  return *by_name;
}

}  // namespace

// To add a verb, add a row: name, lane and function. The lane is what `IsAct` answers from, so it
// has to be chosen with the row. data.restore and data.replace share one function, and `Dispatch`
// hands it only the call, not the name that was looked up.
const std::vector<Verb>& VerbTable() {
  using namespace internal;
  static const std::vector<Verb> table{
      {"sys.hostname", Lane::kAct, &SysHostname},
      {"sys.timezone", Lane::kAct, &TimezoneVerb},
      {"storage.node", Lane::kAct, &StorageNodeVerb},
      {"drbd.adjust", Lane::kAct, &DrbdAdjust},
      {"drbd.reactor.start", Lane::kAct, &DrbdReactorStart},
      {"chain.start", Lane::kAct, &ChainStartVerb},
      {"drbd.status", Lane::kBeside, &DrbdStatusVerb},
      {"net.configure", Lane::kAct, &NetConfigureVerb},
      {"net.vip", Lane::kBeside, &NetVip},
      {"net.vip.forget", Lane::kAct, &NetVipForget},
      {"net.mdnsname", Lane::kBeside, &NetMdnsName},
      {"net.mdnspublished", Lane::kBeside, &NetMdnsPublished},
      {"net.mdnsother", Lane::kBeside, &NetMdnsOther},
      {"app.start", Lane::kAct, &AppStart},
      {"app.stop", Lane::kAct, &AppStop},
      {"app.active", Lane::kBeside, &AppActive},
      {"app.health", Lane::kBeside, &AppHealth},
      {"app.health.state", Lane::kBeside, &AppHealthState},
      {"data.member", Lane::kAct, &DataMember},
      {"data.member.quiesced", Lane::kAct, &DataMemberQuiesced},
      {"data.members", Lane::kBeside, &DataMembers},
      {"storage.usage", Lane::kBeside, &StorageUsage},
      {"cache.empty", Lane::kAct, &CacheEmpty},
      {"data.backup", Lane::kBeside, &DataBackup},
      {"data.backup.result", Lane::kBeside, &DataBackupResult},
      {"data.backup.key", Lane::kBeside, &DataBackupKey},
      {"data.backup.restore", Lane::kAct, &DataBackupRestore},
      {"data.backup.adopt", Lane::kAct, &DataBackupAdopt},
      {"data.backup.list", Lane::kBeside, &DataBackupList},
      {"files.tick", Lane::kBeside, &FilesTickVerb},
      {"files.tick.result", Lane::kBeside, &FilesTickResultVerb},
      {"data.restore", Lane::kAct, &DataRestore},
      {"data.replace", Lane::kAct, &DataRestore},
      {"image.ensure", Lane::kAct, &ImageEnsure},
      {"image.remove", Lane::kAct, &ImageRemove},
      {"app.render", Lane::kAct, &AppRender},
      {"app.provision", Lane::kAct, &AppProvision},
      {"app.installed", Lane::kBeside, &AppInstalled},
      {"app.list", Lane::kBeside, &AppList},
      {"app.warm", Lane::kAct, &AppWarm},
      {"app.converge", Lane::kAct, &AppConverge},
      {"app.stage", Lane::kAct, &AppStage},
      {"app.commit", Lane::kAct, &AppCommit},
      {"app.discard", Lane::kAct, &AppDiscard},
      {"app.pending", Lane::kBeside, &AppPending},
      {"app.uninstall", Lane::kAct, &AppUninstall},
      {"app.reinstate", Lane::kAct, &AppReinstate},
      {"reactor.active", Lane::kBeside, &ReactorActive},
      {"app.pulling", Lane::kBeside, &AppPulling},
      {"storage.free", Lane::kBeside, &StorageFree},
      {"storage.grow", Lane::kAct, &StorageGrow},
      {"deadman.episode", Lane::kBeside, &DeadmanEpisode},
      {"os.system", Lane::kBeside, &OsSystem},
      {"os.state", Lane::kBeside, &OsState},
      {"os.poweroff", Lane::kAct, &PowerOffVerb},
      {"reactor.pause", Lane::kAct, &ReactorPause},
      {"reactor.resume", Lane::kAct, &ReactorResume},
      {"reactor.evict", Lane::kAct, &ReactorEvict},
      {"cert.write", Lane::kBeside, &CertWrite},
      {"cert.read", Lane::kBeside, &CertRead},
      {"dashboard.handoff", Lane::kBeside, &DashboardHandoff},
      {"dashboard.nesk", Lane::kBeside, &DashboardNesk},
      {"dashboard.alerts", Lane::kBeside, &DashboardAlerts},
      {"dashboard.backup", Lane::kBeside, &DashboardBackup},
      {"dashboard.catalog", Lane::kBeside, &DashboardCatalog},
      {"sys.resources", Lane::kBeside, &SysResources},
      {"fs.sync", Lane::kAct, &FsSync},
      {"hello", Lane::kBeside, &HelloVerb},
      {"bin.stage", Lane::kAct, &BinVerb<kBinStage>},
      {"bin.test", Lane::kAct, &BinVerb<kBinTest>},
      {"bin.activate", Lane::kAct, &BinVerb<kBinActivate>},
      {"app.home-assistant.readiness", Lane::kBeside, &HassReadiness},
      {"app.home-assistant.nudge", Lane::kBeside, &HassNudge},
      {"app.home-assistant.dbcheck", Lane::kBeside, &HassDBCheck},
      {"app.home-assistant.dbcheck.result", Lane::kBeside, &HassDBCheckResult},
      {"app.home-assistant.dbrestore", Lane::kAct, &HassDBRestore},
      {"app.mosquitto.probe", Lane::kBeside, &MosquittoProbe},
  };
  return table;
}

// Names come in table order, not sorted.
std::vector<std::string> GuestCapabilities() {
  std::vector<std::string> names;
  for (const Verb& verb : VerbTable()) names.emplace_back(verb.name);
  return names;
}

// An unknown name counts as an act, so a verb missing from the table gets the same lane as those
// that change things. "drbd.status" gives false, "fs.sync" gives true, and so does a name nobody
// registered.
bool IsAct(std::string_view verb) {
  auto it = ByName().find(verb);
  return it == ByName().end() || it->second->lane == Lane::kAct;
}

// Runs the function on the caller's thread and does not look at the lane; a caller that treats
// acts differently has to ask `IsAct` itself. An unknown name comes back as a failed outcome with
// the name quoted, and nothing is run.
Outcome Dispatch(const VerbCall& call, std::string_view verb) {
  auto it = ByName().find(verb);
  if (it == ByName().end()) {
    return Outcome::Failed(base::Errorf("guestagent: unknown verb {}", base::Quote(verb)));
  }
  return it->second->work(call);
}

}  // namespace pelmor::guestagent
