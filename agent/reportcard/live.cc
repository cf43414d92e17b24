/*
 * Gathers a machine's current facts through a HostReader and then judges them as report rows.
 * GatherLive does the reading and AssessLive works from the stored facts alone, so the verdicts
 * can be tested without a machine. A failed reading travels as a value (0, "" or a disk entry with
 * a reason) and still produces a row.
 */
#include "agent/reportcard/live.h"

#include <fmt/format.h>

#include "agent/reportcard/gb.h"

namespace pelmor::reportcard {
namespace {

// Zero must be tested first, or an unreadable disk would be refused as full. A refusal is written
// in MB because 2047 MB would round to "2 GB", the very amount being asked for.
Check liveDisk(int64_t free) {
  if (free == 0) {
    return Check{
        .name = "disk", .status = kWarn, .detail = "could not measure free space on this machine"};
  }
  if (free >= kLiveDiskFailMB) {
    return Check{.name = "disk",
                 .status = kPass,
                 .detail = fmt::format("{} free on this machine", internal::gbOf(free))};
  }
  return Check{.name = "disk",
               .status = kRefuse,
               .detail = fmt::format("{} MB free on this machine", free),
               .fix = fmt::format("free some space: keep about {} free for this computer's own "
                                  "system; updates and new apps are refused without it",
                                  internal::gbOf(kLiveDiskFailMB))};
}

Check liveClock(const std::string& synced, const PlatformTexts& texts) {
  if (synced == "yes") {
    return Check{.name = "clock", .status = kPass, .detail = "synchronised with a time server"};
  }
  if (synced == "no") {
    return Check{.name = "clock",
                 .status = kWarn,
                 .detail = "not synchronised with a time server",
                 .fix = texts.clock_fix};
  }
  // Reached by "" and by any word other than "yes" or "no".
  return Check{.name = "clock",
               .status = kWarn,
               .detail = "could not read whether the clock is synchronised"};
}

}  // namespace

LiveFacts GatherLive(const base::Context& ctx, HostReader& reader) {
  const std::string folder = reader.Paths().data_folder;
  LiveFacts facts{.disk_free_mb = reader.DiskFreeMB(folder), .ntp_synced = reader.NTPSynced(ctx)};
  base::Result<std::vector<std::string>> disks = reader.DataDisks(folder);
  // The folder stands in for the unknown disk's name, and the function returns before `*disks`,
  // which holds no list here.
  if (!disks) {
    facts.disks.push_back(
        SMART{.device = folder,
              .why = fmt::format("cannot tell which disks hold it: {}", disks.error().message())});
    return facts;
  }
  facts.disks = ReadSMART(ctx, reader, *disks);
  return facts;
}

std::vector<Check> AssessLive(const LiveFacts& facts, const PlatformTexts& texts) {
  std::vector<Check> rows = {liveDisk(facts.disk_free_mb), liveClock(facts.ntp_synced, texts)};
  for (const SMART& disk : facts.disks) rows.push_back(SMARTCheck(disk));
  return rows;
}

}  // namespace pelmor::reportcard
