// The dashboard sign-in hand-off: the PC's icon or command line asks, the agent mints a one-time
// code, hands it to the guest's dashboard and answers with the address or addresses carrying it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/host/core/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/directive.h"
#include "shared/dashboard/records.h"
#include "shared/routes/hostname.h"

namespace pelmor::host {

using routes::kApplianceLocalName;
inline constexpr base::Duration kHandoffCallBound = std::chrono::seconds(5);

// 32 random bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> NewCode();

// The guest's side: it turns the record into the dashboard's hand-off file.
class handoffWriter {
 public:
  virtual ~handoffWriter() = default;
  virtual base::Status DashboardHandoff(const base::Context& ctx,
                                        const dashboard::Handoff& handoff) = 0;
};

// The flock's remote name when the name service vouches for it (registered, resolving here, a
// certificate issued); none otherwise, or without a name-service runner.
using UsableName = std::function<std::optional<std::string>()>;

api::DirectiveOutcome applyDashboard(const Config& cfg, const base::Context& ctx,
                                     handoffWriter& guest, const UsableName& usable_name,
                                     const base::Logf& logf, const api::Directive& d,
                                     base::Clock& clock = base::RealClock());

}  // namespace pelmor::host
