#include <time.h>

#include "agent/host/service/power_readings.h"

namespace pelmor::host {

namespace {
base::Duration readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

SuspendClocks ReadSuspendClocks() {
  // Boot first and monotonic last, so a suspend between them can only shrink the difference
  // (counted at the next reading), never invent one.
  SuspendClocks c;
  c.boot = readClock(CLOCK_BOOTTIME);
  c.wall = base::Time(readClock(CLOCK_REALTIME));
  c.monotonic = readClock(CLOCK_MONOTONIC);
  return c;
}

std::unique_ptr<PowerReadings> ThisMachinePowerReadings() {
  return std::make_unique<ProcStatPowerReadings>();
}

}  // namespace pelmor::host
