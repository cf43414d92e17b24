// A disk's health as the disk reports it (SMART, read with smartctl in JSON), and its row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/reportcard/check.h"
#include "agent/reportcard/host_reader.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::reportcard {

struct SMART {
  std::string device = {};  // the path given to smartctl
  bool read = false;        // a health report was obtained
  bool failing = false;
  int64_t errors = 0;    // bad sectors or media errors
  std::string why = {};  // the reasons, or why nothing could be read
  friend bool operator==(const SMART&, const SMART&) = default;
};

// Time allowed for one disk's reading.
inline constexpr base::Duration kSMARTBudget = std::chrono::seconds(30);

// One reading per path, in the same order; the disks are read at once, each within kSMARTBudget.
std::vector<SMART> ReadSMART(const base::Context& ctx, HostReader& reader,
                             const std::vector<std::string>& paths);
// The `disk-health` row of one disk.
Check SMARTCheck(const SMART& disk);

namespace internal {

// Judges smartctl's JSON answer for `device`.
SMART parseSMART(const std::string& device, std::string_view output);
// One disk: the answer judged when there is one (smartctl reports problems through its exit
// status and still prints its report), else why the run gave none.
SMART readSMART(const base::Context& ctx, HostReader& reader, const std::string& device);

}  // namespace internal
}  // namespace pelmor::reportcard
