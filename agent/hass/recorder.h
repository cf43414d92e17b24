// The nightly recorder check over Home Assistant's snapshot ring: which quiesced members are set
// aside, the newest one checked, and when it is damaged the newest older copy that checks clean
// and may replace the live database. Records are kept per member in its app sidecar.
#pragma once

#include <string>
#include <vector>

#include "agent/hass/db_report.h"
#include "agent/hass/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::hass {

// A ring member as the check sees it.
struct Member {
  std::string path;  // the member's folder
  std::string dir;   // its copy of Home Assistant's configuration folder
  std::string app;   // its app sidecar
  base::Time at = base::kZeroTime;
  bool quiesced = false;
};

// A quiesced member is set aside unless a member with a record was taken less than 8 hours
// before it.
base::Status Sampled(const base::Context& ctx, Executor& executor,
                     const std::vector<Member>& members, const Member& member);

// One nightly run; never fails: what went wrong is the report's `why`.
DBReport Nightly(const base::Context& ctx, Executor& executor, const base::Logf& log,
                 const std::string& image, const std::string& live_dir,
                 std::vector<Member> members);

// Success when `member` may replace the live database: checked clean, with a readable schema
// not newer than the live one.
base::Status Restorable(const base::Context& ctx, Executor& executor, const base::Logf& log,
                        const std::string& image, const std::string& live_dir,
                        const Member& member);

// Copies the recorder database (and a non-empty write-ahead log) from the configuration folder
// `from` to `to`, dropping `to`'s old log, shared memory and set-aside damaged copies.
base::Status RestoreDB(const base::Context& ctx, Executor& executor, const std::string& from,
                       const std::string& to);

namespace internal {
struct Found {
  int index = -1;      // into the members searched, or -1
  std::string reason;  // why nothing was found
};
Found search(const base::Context& ctx, Executor& executor, const base::Logf& log,
             const std::string& image, const std::string& live_dir,
             const std::vector<Member>& older);
}  // namespace internal

}  // namespace pelmor::hass
