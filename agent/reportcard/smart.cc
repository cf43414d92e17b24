/*
 * Obtains each disk's health report through the HostReader and turns it into a row. ReadSMART
 * hands every path to readSMART, which bounds the run in time and passes the output to parseSMART;
 * the caller then gives each SMART value to SMARTCheck. A failed reading is not an error to the
 * caller: it leaves read false and puts the cause in why, which SMARTCheck prints.
 */
#include "agent/reportcard/smart.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace pelmor::reportcard {
namespace {

// The part of smartctl's JSON that is read; every other key is ignored.
struct smartMessage {
  std::string string;
};
struct smartTool {
  std::vector<smartMessage> messages;
};
struct smartStatus {
  bool passed = false;
};
struct nvmeHealth {
  int64_t critical_warning = 0;
  int64_t media_errors = 0;
};
struct ataRaw {
  int64_t value = 0;
};
struct ataAttribute {
  int64_t id = 0;
  ataRaw raw;
};
struct ataAttributes {
  std::vector<ataAttribute> table;
};
struct smartctlJSON {
  smartTool smartctl;
  // Optional, so that a missing section differs from one present with default values: no
  // smart_status means no report, while passed = false means a failing disk.
  std::optional<smartStatus> smart_status;
  std::optional<nvmeHealth> nvme_smart_health_information_log;
  std::optional<ataAttributes> ata_smart_attributes;
};

PELMOR_JSON_FIELDS(smartMessage, (string, "string"));
PELMOR_JSON_FIELDS(smartTool, (messages, "messages"));
PELMOR_JSON_FIELDS(smartStatus, (passed, "passed"));
PELMOR_JSON_FIELDS(nvmeHealth, (critical_warning, "critical_warning"),
                   (media_errors, "media_errors"));
PELMOR_JSON_FIELDS(ataRaw, (value, "value"));
PELMOR_JSON_FIELDS(ataAttribute, (id, "id"), (raw, "raw"));
PELMOR_JSON_FIELDS(ataAttributes, (table, "table"));
PELMOR_JSON_FIELDS(smartctlJSON, (smartctl, "smartctl"), (smart_status, "smart_status"),
                   (nvme_smart_health_information_log, "nvme_smart_health_information_log"),
                   (ata_smart_attributes, "ata_smart_attributes"));

// NVMe critical-warning bits by number; the higher bits have no name and are not read.
constexpr std::array<const char*, 5> kNVMeWarnings = {
    "spare blocks below threshold", "temperature out of range", "reliability degraded", "read-only",
    "volatile memory backup failed"};

// Reallocated sectors, reported uncorrectable errors, pending and offline uncorrectable sectors.
bool countsBadSectors(int64_t id) { return id == 5 || id == 187 || id == 197 || id == 198; }

}  // namespace

namespace internal {

SMART parseSMART(const std::string& device, std::string_view output) {
  SMART disk{.device = device};
  base::Result<smartctlJSON> answer = base::DecodeJson<smartctlJSON>(output);
  if (!answer) {
    disk.why = fmt::format("smartctl answered something that is not JSON: {}", answer.error());
    return disk;
  }
  // Valid JSON can still hold no verdict; the first message then becomes the reason, and read
  // stays false.
  if (!answer->smart_status) {
    const std::vector<smartMessage>& messages = answer->smartctl.messages;
    disk.why =
        messages.empty() ? "no health report through this connection" : messages.front().string;
    return disk;
  }
  disk.read = true;
  std::vector<std::string> reasons;
  if (!answer->smart_status->passed) {
    // A failed verdict does not end the judging: the sections below can add more reasons and the
    // error count.
    disk.failing = true;
    reasons.push_back("its own health check says FAILED");
  }
  if (const auto& nvme = answer->nvme_smart_health_information_log) {
    disk.errors = nvme->media_errors;
    for (size_t bit = 0; bit < kNVMeWarnings.size(); ++bit) {
      // Each set bit adds its own reason, in bit order: 12 is 4 + 8, bits 2 and 3, giving
      // "reliability degraded, read-only".
      if ((nvme->critical_warning & (int64_t{1} << bit)) == 0) continue;
      disk.failing = true;
      reasons.push_back(kNVMeWarnings[bit]);
    }
  }
  if (const auto& ata = answer->ata_smart_attributes) {
    // The four counters add up into one total; a raw value of 131077 (2 * 65536 + 5) contributes
    // 5.
    for (const ataAttribute& attribute : ata->table) {
      // The upper bytes of a raw value carry vendor data, not counts.
      if (countsBadSectors(attribute.id)) disk.errors += attribute.raw.value & 0xffff;
    }
  }
  disk.why = base::Join(reasons, ", ");
  return disk;
}

SMART readSMART(const base::Context& ctx, HostReader& reader, const std::string& device) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kSMARTBudget);
  SMARTRun run = reader.RunSMART(run_ctx, device);
  cancel();
  // Only a failed run with no output skips parsing, so run.status is sure to hold an error when
  // the line below reads it.
  if (!run.output.empty() || run.status) return parseSMART(device, run.output);
  return SMART{.device = device, .why = fmt::format("smartctl: {}", run.status.error())};
}

}  // namespace internal

std::vector<SMART> ReadSMART(const base::Context& ctx, HostReader& reader,
                             const std::vector<std::string>& paths) {
  // Sized before any task starts: each task writes its own slot, so the results follow the order
  // of paths, no lock is needed and no element moves.
  std::vector<SMART> out(paths.size());
  // One disk, the usual case, is read on this thread: a thread's start and join cost as much as
  // the rest of the live rows on a busy machine.
  if (paths.size() == 1) {
    out[0] = internal::readSMART(ctx, reader, paths[0]);
    return out;
  }
  base::TaskGroup disks;
  for (size_t i = 0; i < paths.size(); ++i) {
    // i is taken by value because the loop changes it; the rest is held by reference and must
    // outlive the task, which the Wait below ensures. The reader has to accept RunSMART calls from
    // several tasks at once.
    disks.Go([&, i] { out[i] = internal::readSMART(ctx, reader, paths[i]); });
  }
  disks.Wait();
  return out;
}

// Branch order matters: an unread disk has failing false and errors 0, so without the first test
// it would pass, and a failing disk is refused whatever its error count.
Check SMARTCheck(const SMART& disk) {
  Check row{.name = "disk-health"};
  if (!disk.read) {
    row.status = kWarn;
    row.detail = fmt::format("could not read {}'s health report: {}", disk.device, disk.why);
    row.fix = "nothing to fix; Pelmor cannot warn you before this disk fails";
  } else if (disk.failing) {
    row.status = kRefuse;
    row.detail = fmt::format("{} reports it is failing: {}", disk.device, disk.why);
    row.fix = "replace this disk soon -- your data lives on it";
  } else if (disk.errors <= 0) {
    row.status = kPass;
    row.detail = fmt::format("{}: no warnings in its health report", disk.device);
  } else {
    row.status = kWarn;
    row.detail =
        fmt::format("{} has recorded {} bad sectors or media errors", disk.device, disk.errors);
    row.fix = "nothing to do while the count holds; Pelmor alerts if it grows";
  }
  return row;
}

}  // namespace pelmor::reportcard
