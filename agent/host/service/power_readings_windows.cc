#include <chrono>

#include "agent/host/service/power_readings.h"
#include "base/win32.h"

namespace pelmor::host {
namespace {

// The interrupt time counts on through sleep and hibernation (Windows 10 and later, bound on
// first use); the unbiased one stops while the machine sleeps. Both count 100 ns steps.
base::win32::SystemFunction<void WINAPI(PULONGLONG)> kQueryInterruptTime(L"kernelbase.dll",
                                                                         "QueryInterruptTime");

base::Duration fromTicks(ULONGLONG ticks) {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ticks) * 100));
}

}  // namespace

// Boot first and monotonic last, as on Linux. Without the interrupt time both read the unbiased
// one: no sleep is seen rather than one invented.
SuspendClocks ReadSuspendClocks() {
  SuspendClocks c;
  ULONGLONG ticks = 0;
  auto* interrupt_time = kQueryInterruptTime.get();
  if (interrupt_time != nullptr) {
    interrupt_time(&ticks);
  } else {
    ::QueryUnbiasedInterruptTime(&ticks);
  }
  c.boot = fromTicks(ticks);
  c.wall = base::Time(std::chrono::system_clock::now());
  ::QueryUnbiasedInterruptTime(&ticks);
  c.monotonic = fromTicks(ticks);
  return c;
}

}  // namespace pelmor::host
