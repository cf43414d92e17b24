/*
 * Fills the host's reader slots with the report card's functions; the health reader alone needs an
 * adapter, which copies each record into a SmartReading.
 */
#include "agent/host/alerts/host_readers.h"

#include "agent/reportcard/readers.h"

namespace pelmor::host {

HostReaders ThisMachineReaders() {
  return HostReaders{
      .disk_free_mb = reportcard::DiskFreeMB,
      .data_disks = reportcard::DataDisks,
      .read_smart =
          [](const base::Context& ctx, const std::vector<std::string>& devices) {
            std::vector<SmartReading> readings;
            // Unread disks are passed on too, with read false; smartAlerter::judge skips them, so
            // they cannot set an error baseline.
            for (const reportcard::SMART& smart : reportcard::ReadSMART(ctx, devices)) {
              readings.push_back({.device = smart.device,
                                  .read = smart.read,
                                  .failing = smart.failing,
                                  .reason = smart.why,
                                  .errors = smart.errors});
            }
            return readings;
          },
      .mem_total_mb = reportcard::MemTotalMB,
      .ntp_synced = reportcard::NTPSynced};
}

}  // namespace pelmor::host
