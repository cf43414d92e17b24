// Parsers of the kernel files and commands that a resource reading samples. Each takes what the
// source printed and answers zeros for whatever it cannot read, so a changed or missing source
// only shortens the reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::guestagent::internal {

struct Meminfo {
  int64_t total_kb = 0;
  int64_t available_kb = 0;
  int64_t anon_kb = 0;
};

struct ZramStat {
  int64_t orig_kb = 0;
  int64_t used_kb = 0;
};

struct SwapCounts {
  uint64_t pswpin = 0;
  uint64_t pswpout = 0;
};

struct Pressure60 {
  double some = 0;
  double full = 0;
};

// The first field of /proc/loadavg.
double parseLoad1(std::string_view text);
// The used column (KiB) of the last line of `df -kP`, once there is a line below the header.
int64_t parseDfUsedKB(std::string_view text);
// MemTotal, MemAvailable and AnonPages of /proc/meminfo.
Meminfo parseMeminfo(std::string_view text);
// The original and the compressed size (KiB) of zram's mm_stat: its first and third fields.
ZramStat parseZramMMStat(std::string_view text);
// pswpin and pswpout of /proc/vmstat.
SwapCounts parseVmstatSwap(std::string_view text);
// The avg60 figures of the some and full lines of a pressure file.
Pressure60 parsePSI60(std::string_view text);
// The first field of `du -s`.
int64_t parseDuKB(std::string_view text);
// The anon line of a control group's memory.stat, in KiB; a negative count gives 0.
int64_t parseCgroupAnonKB(std::string_view text);
// The trimmed text as a decimal unsigned number.
uint64_t parseUint(std::string_view text);
// The lines, trimmed, without the blank ones.
std::vector<std::string> nonEmptyLines(std::string_view text);
// The lines of `dmsetup table` that describe a target (they hold a colon; "No devices found"
// does not).
std::vector<std::string> dmTableLines(std::string_view text);

}  // namespace pelmor::guestagent::internal
