/*
 * Answers the power questions on Windows from three sources: interrupt-time counts for the last
 * sleep, the active power scheme for the lid, and boot-type events fetched through wevtutil for
 * cold boots and fast start-ups. WindowsPowerReadings holds the logic and reaches the system
 * through the functions that ThisMachinePowerCalls fills in and through a command runner. A system
 * function that cannot be bound gives an empty answer, except that the interrupt time falls back
 * to the unbiased count.
 */
#include "agent/host/service/power_readings_windows.h"

#include <fmt/format.h>

#include <chrono>

#include "base/rfc3339.h"
#include "base/win32.h"

namespace pelmor::host {
namespace {

// The interrupt time counts on through sleep and hibernation (Windows 10 and later, bound on
// first use); the unbiased one stops while the machine sleeps. Both count 100 ns steps.
base::win32::SystemFunction<void WINAPI(PULONGLONG)> kQueryInterruptTime(L"kernelbase.dll",
                                                                         "QueryInterruptTime");
base::win32::SystemFunction<LONG WINAPI(int, PVOID, ULONG, PVOID, ULONG)> kCallNtPowerInformation(
    L"powrprof.dll", "CallNtPowerInformation");
base::win32::SystemFunction<BOOLEAN WINAPI(SYSTEM_POWER_CAPABILITIES*)> kGetPwrCapabilities(
    L"powrprof.dll", "GetPwrCapabilities");
base::win32::SystemFunction<DWORD WINAPI(HKEY, GUID**)> kPowerGetActiveScheme(
    L"powrprof.dll", "PowerGetActiveScheme");
base::win32::SystemFunction<DWORD WINAPI(HKEY, const GUID*, const GUID*, const GUID*, LPDWORD)>
    kPowerReadACValueIndex(L"powrprof.dll", "PowerReadACValueIndex");

// The system buttons subgroup of a power scheme, and its lid close action.
constexpr GUID kSubgroupButtons = {
    0x4F971E89, 0xEEBD, 0x4455, {0xA8, 0xDE, 0x9E, 0x59, 0x04, 0x0E, 0x73, 0x47}};
constexpr GUID kLidCloseAction = {
    0x5CA83367, 0x6E45, 0x459F, {0xA2, 0x7B, 0x47, 0x6B, 0x1D, 0x01, 0xC9, 0x36}};

constexpr int kPowerLastWakeTime = 14;
constexpr int kPowerLastSleepTime = 15;
constexpr auto kWevtutilBudget = std::chrono::seconds(10);

// One step is 100 ns, so 10,000,000 of them make a second. The result is signed, which lets
// LastSleep subtract a later count from an earlier one.
base::Duration fromTicks(ULONGLONG ticks) {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ticks) * 100));
}

ULONGLONG interruptTime() {
  ULONGLONG ticks = 0;
  auto* interrupt_time = kQueryInterruptTime.get();
  if (interrupt_time != nullptr) {
    interrupt_time(&ticks);
  } else {
    ::QueryUnbiasedInterruptTime(&ticks);
  }
  return ticks;
}

// `wevtutil qe System` with the boot-type query and `extra` arguments, bounded to 10 s.
base::Result<std::string> bootTypeEvents(base::CommandRunner& runner, base::Time since,
                                         std::vector<std::string> extra) {
  std::vector<std::string> argv = {"wevtutil", "qe", "System", internal::bootTypeQuery(since)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWevtutilBudget);
  base::RunResult result = runner.Run(ctx, argv);
  cancel();
  // A nonzero exit becomes an error here, so the callers can read empty output from a successful
  // run as "no such event".
  if (!result.ok()) return base::Fail(base::Wrapf(result.status.error(), "wevtutil"));
  return std::move(result.output);
}

}  // namespace

namespace internal {

std::string bootTypeQuery(base::Time since) {
  // The whole seconds are formatted alone and lose their Z, so that a fraction of exactly three
  // digits can be put before it: 22:15:03.5 becomes 22:15:03 and then .500Z. Digits past the
  // millisecond are cut, not rounded, so the bound never falls after `since`.
  const base::Time whole = base::Time::FromUnix(since.UnixSeconds(), 0);
  std::string seconds = base::FormatRFC3339(whole);  // ...T22:15:03Z
  seconds.pop_back();
  return fmt::format(
      "/q:*[System[Provider[@Name='Microsoft-Windows-Kernel-Boot'] and EventID=27 and "
      "TimeCreated[@SystemTime>='{}.{:03d}Z']]]",
      seconds, since.Nanosecond() / 1'000'000);
}

}  // namespace internal

base::Result<bool> WindowsPowerReadings::ColdBootSince(base::Time t) {
  // No count limit is passed: a cold boot must be found even when later fast start-ups follow it.
  base::Result<std::string> events = bootTypeEvents(runner_, t, {"/f:xml"});
  if (!events) return base::Fail(events.error());
  return events->find("<Data Name='BootType'>0</Data>") != std::string::npos;
}

std::optional<bool> WindowsPowerReadings::FastStartup(base::Time since) {
  // Newest first and one event at most, so the latest boot alone decides: a fast start-up followed
  // by a cold boot gives false.
  base::Result<std::string> events = bootTypeEvents(runner_, since, {"/rd:true", "/c:1", "/f:xml"});
  return events && events->find("<Data Name='BootType'>1</Data>") != std::string::npos;
}

std::optional<PowerReadings::Sleep> WindowsPowerReadings::LastSleep() {
  const std::optional<uint64_t> slept = calls_.power_information(kPowerLastSleepTime);
  const std::optional<uint64_t> woke = calls_.power_information(kPowerLastWakeTime);
  if (!slept || !woke) return std::nullopt;
  if (*slept == 0 && *woke == 0) return Sleep{};
  // One zero, or a wake before the sleep, does not describe a finished sleep, so the answer is
  // unknown rather than a wrong interval. Equal counts pass as a sleep of no length.
  if (*slept == 0 || *woke == 0 || *woke < *slept) return std::nullopt;
  const uint64_t current = calls_.interrupt_time();
  const base::Time now = calls_.now();
  // Places a count on the wall clock by its distance from the current count: at 07:40, a count 600
  // s behind gives 07:30. Durations are subtracted and not the raw counts, which are unsigned and
  // would wrap for a moment in the past.
  auto at = [&](uint64_t count) { return now + (fromTicks(count) - fromTicks(current)); };
  return Sleep{.slept = at(*slept), .woke = at(*woke)};
}

std::string WindowsPowerReadings::LidAction() {
  const std::optional<bool> lid = calls_.lid_present();
  if (!lid || !*lid) return {};
  const std::optional<uint32_t> action = calls_.lid_close_action();
  if (!action) return {};
  // Only 0 leaves the machine running; hibernating and shutting down count as "sleeps" too.
  return *action == 0 ? "stays" : "sleeps";
}

WindowsPowerCalls ThisMachinePowerCalls() {
  WindowsPowerCalls calls;
  calls.power_information = [](int level) -> std::optional<uint64_t> {
    auto* call = kCallNtPowerInformation.get();
    if (call == nullptr) return std::nullopt;
    ULONGLONG value = 0;
    // A failed status must not come back as 0, because LastSleep takes two zeros to mean that the
    // machine has not slept.
    if (call(level, nullptr, 0, &value, sizeof value) != 0) return std::nullopt;
    return value;
  };
  calls.interrupt_time = [] { return static_cast<uint64_t>(interruptTime()); };
  calls.now = [] { return base::Time(std::chrono::system_clock::now()); };
  calls.lid_present = []() -> std::optional<bool> {
    auto* capabilities = kGetPwrCapabilities.get();
    SYSTEM_POWER_CAPABILITIES caps{};
    if (capabilities == nullptr || !capabilities(&caps)) return std::nullopt;
    return caps.LidPresent != 0;
  };
  calls.lid_close_action = []() -> std::optional<uint32_t> {
    auto* active = kPowerGetActiveScheme.get();
    auto* read = kPowerReadACValueIndex.get();
    if (active == nullptr || read == nullptr) return std::nullopt;
    GUID* scheme = nullptr;
    if (active(nullptr, &scheme) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0;
    // The status is kept until the scheme, which PowerGetActiveScheme allocated, has been freed,
    // so the failure path releases it too.
    const DWORD read_code = read(nullptr, scheme, &kSubgroupButtons, &kLidCloseAction, &value);
    ::LocalFree(scheme);
    if (read_code != ERROR_SUCCESS) return std::nullopt;
    return static_cast<uint32_t>(value);
  };
  return calls;
}

// Boot first and monotonic last, as on Linux. Without the interrupt time both read the unbiased
// one: no sleep is seen rather than one invented.
SuspendClocks ReadSuspendClocks() {
  SuspendClocks c;
  c.boot = fromTicks(interruptTime());
  c.wall = base::Time(std::chrono::system_clock::now());
  ULONGLONG ticks = 0;
  ::QueryUnbiasedInterruptTime(&ticks);
  c.monotonic = fromTicks(ticks);
  return c;
}

std::unique_ptr<PowerReadings> ThisMachinePowerReadings() {
  // Static because WindowsPowerReadings keeps only a reference to its runner, which must outlive
  // each reading returned from here.
  static base::OsCommandRunner runner;
  return std::make_unique<WindowsPowerReadings>(ThisMachinePowerCalls(), runner);
}

}  // namespace pelmor::host
