// SQLite's own check of a recorder database copy, run inside Home Assistant's own image in a
// throw-away container without network that sees the copy read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/hass/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::hass {

inline constexpr char kRecorderDB[] = "home-assistant_v2.db";

struct Checked {
  std::string verdict;  // "clean" or "corrupt"
  int64_t schema = -1;  // the recorder's schema version; -1 when there is none
};

// The full check (quick_check, then the schema version) or, with `full` false, only the schema
// version of the database in the configuration folder `dir`. A database that cannot be opened
// or read is an error, never "corrupt".
base::Result<Checked> Check(const base::Context& ctx, Executor& executor, const base::Logf& log,
                            const std::string& image, const std::string& dir, bool full);

namespace internal {
// The output trimmed, its last line trimmed; "" for empty output.
std::string lastLine(std::string_view output);
}  // namespace internal

}  // namespace pelmor::hass
