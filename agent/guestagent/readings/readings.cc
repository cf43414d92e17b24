/*
 * Takes one reading of the guest by running commands and reading kernel files through the
 * executor, and hands their text to the parsers. SysResources decodes the request and calls
 * gatherResources, which passes one NodeResources through helpers that each fill their own fields.
 * A failed command becomes nullopt and an unreadable file becomes empty text, so one bad source
 * leaves its fields at their defaults and the rest still run. The data folder and the soak flag
 * decide which of the commands run.
 */
#include "agent/guestagent/readings/readings.h"

#include <map>
#include <optional>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/readings/readings_journal.h"
#include "agent/guestagent/readings/readings_parsers.h"
#include "agent/guestagent/storage/qgroups.h"
#include "agent/guestagent/storage/quota_mode.h"
#include "base/parse_int.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

// The output of a command that succeeded; nullopt otherwise.
std::optional<std::string> outputOf(const base::Context& ctx, Executor& executor,
                                    const std::string& program,
                                    const std::vector<std::string>& args) {
  base::RunResult result = executor.Run(ctx, program, args);
  if (!result.ok()) return std::nullopt;
  return std::move(result.output);
}

// Empty text parses to zeros, so callers need no separate branch for a missing file.
std::string fileOrEmpty(Executor& executor, const std::string& path) {
  return executor.ReadFile(path).value_or("");
}

// The unit's properties from one `systemctl show`, as "Name=value" lines.
std::map<std::string, std::string> unitProperties(const base::Context& ctx, Executor& executor,
                                                  const std::string& unit) {
  std::map<std::string, std::string> properties;
  std::optional<std::string> shown =
      outputOf(ctx, executor, "systemctl",
               {"show", "-p", "ControlGroup", "-p", "MainPID", "-p", "NRestarts", unit});
  if (!shown) return properties;
  for (const std::string& line : base::Split(*shown, "\n")) {
    // Cut at the first '=', so a value may hold more of them. Of a repeated name the first value
    // stays, since emplace does not overwrite.
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    properties.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return properties;
}

int64_t cgroupAnonKB(Executor& executor, std::string_view control_group) {
  std::string_view group = base::TrimSpace(control_group);
  // An empty group would give /sys/fs/cgroup/memory.stat, the root group's file, and "/" the same
  // path with a doubled slash. Those figures are not the app's own, so both count as 0.
  if (group.empty() || group == "/") return 0;
  return parseCgroupAnonKB(
      fileOrEmpty(executor, fmt::format("/sys/fs/cgroup{}/memory.stat", group)));
}

int64_t openDescriptors(Executor& executor, std::string_view main_pid) {
  std::optional<uint64_t> pid = base::ParseUint64(base::TrimSpace(main_pid));
  // systemd gives MainPID=0 for a unit with no main process, and there is no /proc/0 to list.
  if (!pid || *pid == 0) return 0;
  // The folder has one entry per open descriptor, so the number of names is the figure. A process
  // that exits before the listing just gives 0 when the listing fails.
  auto fds = executor.ListDir(fmt::format("/proc/{}/fd", *pid));
  return fds ? static_cast<int64_t>(fds->size()) : 0;
}

std::optional<telemetry::AppResources> appResources(const base::Context& ctx, Executor& executor,
                                                    const ResourceApp& app) {
  // The unit becomes an argument of systemctl: a name it would read as an option never gets there.
  if (app.unit.empty() || !SafeUnitName(app.unit)) return std::nullopt;
  // If systemctl fails the map is empty and operator[] below supplies empty strings, so the app
  // still gets an entry with its name and zero figures.
  std::map<std::string, std::string> properties = unitProperties(ctx, executor, app.unit);
  return telemetry::AppResources{
      .name = app.name,
      .rss_kb = cgroupAnonKB(executor, properties["ControlGroup"]),
      .fds = openDescriptors(executor, properties["MainPID"]),
      .restarts = parseUint(properties["NRestarts"]),
  };
}

void volumeReadings(const base::Context& ctx, Executor& executor, const std::string& data_dir,
                    bool soak, telemetry::NodeResources& out) {
  // -P keeps each filesystem on a single line even when the device name is long, which the parser
  // relies on when it takes the last line; -k gives KiB.
  if (auto df = outputOf(ctx, executor, "df", {"-kP", data_dir})) {
    out.volume_used_kb = parseDfUsedKB(*df);
  }
  if (!soak) return;
  // -s lists snapshots only, one to a line, so the count of lines that are not blank is the count
  // of snapshots.
  if (auto list = outputOf(ctx, executor, "btrfs", {"subvolume", "list", "-s", data_dir})) {
    out.snapshot_count = static_cast<int64_t>(nonEmptyLines(*list).size());
  }
}

// -s prints one total, -k gives it in KiB and -x stays on the path's own filesystem. du exits with
// an error when it cannot read some entry, and its partial total is then dropped for 0.
int64_t duKB(const base::Context& ctx, Executor& executor, const std::string& path) {
  std::optional<std::string> du = outputOf(ctx, executor, "du", {"-skx", path});
  return du ? parseDuKB(*du) : 0;
}

void memoryReadings(Executor& executor, telemetry::NodeResources& out) {
  Meminfo meminfo = parseMeminfo(fileOrEmpty(executor, "/proc/meminfo"));
  out.mem_total_kb = meminfo.total_kb;
  out.mem_available_kb = meminfo.available_kb;
  out.anon_kb = meminfo.anon_kb;
  ZramStat zram = parseZramMMStat(fileOrEmpty(executor, "/sys/block/zram0/mm_stat"));
  out.zram_orig_kb = zram.orig_kb;
  out.zram_used_kb = zram.used_kb;
  SwapCounts swap = parseVmstatSwap(fileOrEmpty(executor, "/proc/vmstat"));
  out.pswpin = swap.pswpin;
  out.pswpout = swap.pswpout;
  Pressure60 pressure = parsePSI60(fileOrEmpty(executor, "/proc/pressure/memory"));
  out.mem_psi_some60 = pressure.some;
  out.mem_psi_full60 = pressure.full;
}

// The mode comes first: without it the tree is not read. If only the tree fails, the mode already
// set stays in the reading.
void quotaReadings(const base::Context& ctx, Executor& executor, telemetry::NodeResources& out) {
  base::Result<std::string> mode = quotaMode(ctx, executor);
  if (!mode) return;
  out.quota_mode = *mode;
  if (auto tree = readQgroups(ctx, executor)) out.qgroups = tree->rows();
}

}  // namespace

telemetry::NodeResources gatherResources(const base::Context& ctx, Executor& executor,
                                         const std::vector<ResourceApp>& apps,
                                         const std::string& data_dir, bool soak) {
  telemetry::NodeResources out;
  for (const ResourceApp& app : apps) {
    // nullopt comes back only for a unit name that is empty or refused, so an app that is stopped
    // still shows up.
    if (auto measured = appResources(ctx, executor, app)) out.payloads.push_back(*measured);
  }
  out.load1 = parseLoad1(fileOrEmpty(executor, "/proc/loadavg"));
  if (!data_dir.empty()) volumeReadings(ctx, executor, data_dir, soak, out);
  memoryReadings(executor, out);
  if (soak) {
    out.log_size_kb = duKB(ctx, executor, "/var/log/journal");
    out.podman_store_kb = duKB(ctx, executor, "/var/lib/containers");
  }
  // This moves the stored journal cursor on, so the lines returned here belong to this reading and
  // a later one starts after them.
  out.kernel_errors = recentKernelErrors(ctx, executor);
  if (auto table = outputOf(ctx, executor, "dmsetup", {"table"})) {
    out.dm_targets = dmTableLines(*table);
  }
  // The quota tree belongs to the data volume: without one named, no btrfs runs at all.
  if (soak && !data_dir.empty()) quotaReadings(ctx, executor, out);
  return out;
}

guestfirmware::Outcome SysResources(const VerbCall& call) {
  // Decoding comes before any command, so a bad payload leaves the journal cursor where it was.
  auto request = base::DecodeJson<ResourcesRequest>(call.payload.text);
  if (!request) return guestfirmware::Outcome::Failed(request.error());
  return guestfirmware::Outcome::Of(
      gatherResources(call.ctx, call.executor, request->apps, request->data_dir, request->soak));
}

}  // namespace pelmor::guestagent::internal
