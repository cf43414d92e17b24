/*
 * Turns the text of kernel files and command output into numbers and lists, with no reads of its
 * own and no state kept between calls. Text is cut into lines or into fields at white space, and
 * the number of fields is checked before one is picked by position. The number helpers give 0 for
 * text that does not parse, so the empty text of a missing source ends as zeros.
 */
#include "agent/guestagent/readings/readings_parsers.h"

#include <charconv>
#include <optional>

#include "base/parse_int.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

int64_t intOrZero(std::string_view text) { return base::ParseInt64(text).value_or(0); }

// The kernel prints its figures as plain decimals ("0.52"); read them without the locale.
double floatOrZero(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "0.52" gives 0.52, while "0.52x" gives 0 rather than
  // its leading part.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

double parseLoad1(std::string_view text) {
  std::vector<std::string> fields = base::Fields(text);
  return fields.empty() ? 0 : floatOrZero(fields[0]);
}

int64_t parseDfUsedKB(std::string_view text) {
  std::vector<std::string> lines = nonEmptyLines(text);
  // Blank lines are already gone, so a lone header counts as one line and is not taken for data.
  if (lines.size() < 2) return 0;
  std::vector<std::string> fields = base::Fields(lines.back());
  // The columns are device, size, used: "/dev/drbd0 1048576 5120 ..." gives 5120.
  return fields.size() > 2 ? intOrZero(fields[2]) : 0;
}

Meminfo parseMeminfo(std::string_view text) {
  Meminfo info;
  for (const std::string& line : nonEmptyLines(text)) {
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    // The name is compared whole, colon included, so a longer name with the same start does not
    // match. If a name repeats, the last line wins.
    if (fields[0] == "MemTotal:") info.total_kb = intOrZero(fields[1]);
    if (fields[0] == "MemAvailable:") info.available_kb = intOrZero(fields[1]);
    if (fields[0] == "AnonPages:") info.anon_kb = intOrZero(fields[1]);
  }
  return info;
}

ZramStat parseZramMMStat(std::string_view text) {
  std::vector<std::string> fields = base::Fields(text);
  if (fields.size() < 3) return {};
  // The fields are in bytes and the division rounds down: 3000 becomes 2 KiB.
  return {intOrZero(fields[0]) / 1024, intOrZero(fields[2]) / 1024};
}

SwapCounts parseVmstatSwap(std::string_view text) {
  SwapCounts counts;
  for (const std::string& line : nonEmptyLines(text)) {
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() != 2) continue;
    if (fields[0] == "pswpin") counts.pswpin = parseUint(fields[1]);
    if (fields[0] == "pswpout") counts.pswpout = parseUint(fields[1]);
  }
  return counts;
}

Pressure60 parsePSI60(std::string_view text) {
  constexpr std::string_view kAvg60 = "avg60=";
  Pressure60 pressure;
  for (const std::string& line : nonEmptyLines(text)) {
    std::vector<std::string> fields = base::Fields(line);
    // Both the place and the prefix must fit, as in "some avg10=1.50 avg60=0.25"; a line laid out
    // otherwise leaves its figure at 0.
    if (fields.size() <= 2 || !fields[2].starts_with(kAvg60)) continue;
    double value = floatOrZero(std::string_view(fields[2]).substr(kAvg60.size()));
    if (fields[0] == "some") pressure.some = value;
    if (fields[0] == "full") pressure.full = value;
  }
  return pressure;
}

int64_t parseDuKB(std::string_view text) {
  std::vector<std::string> fields = base::Fields(text);
  return fields.empty() ? 0 : intOrZero(fields[0]);
}

int64_t parseCgroupAnonKB(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    // Matching the whole name keeps out anon_thp and the like. The first match ends the search
    // even when its number is bad, so a later anon line is not tried.
    if (fields.size() != 2 || fields[0] != "anon") continue;
    std::optional<int64_t> bytes = base::ParseInt64(fields[1]);
    return bytes && *bytes >= 0 ? *bytes / 1024 : 0;
  }
  return 0;
}

uint64_t parseUint(std::string_view text) {
  // Text such as "[not set]", a negative number or one past 64 bits gives 0.
  return base::ParseUint64(base::TrimSpace(text)).value_or(0);
}

std::vector<std::string> dmTableLines(std::string_view text) {
  std::vector<std::string> lines;
  // The loop keeps the returned vector alive until it ends, so its strings can be moved out
  // instead of copied.
  for (std::string& line : nonEmptyLines(text)) {
    if (line.find(':') != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace pelmor::guestagent::internal
