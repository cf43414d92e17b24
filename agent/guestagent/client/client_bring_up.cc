#include <algorithm>
#include <string>
#include <vector>

#include "agent/drbd/drbd.h"
#include "agent/guestagent/client/client.h"
#include "base/poll.h"

namespace pelmor::guestagent {

base::Status Client::BringUp(const base::Context& ctx, const BringUpSpec& spec) {
  if (base::Status stored = NodeStorage(ctx, spec.storage); !stored) return stored;
  // The images belong to the rendered units: without units there is nothing to warm them for.
  if (!spec.app_units.empty()) {
    if (base::Status rendered = AppRender(ctx, spec.app_units, {}); !rendered) {
      return base::Fail(base::Wrapf(rendered.error(), "re-render installed app units"));
    }
    // The map is ordered by the names' bytes already: the warm order is the same on every run.
    for (const auto& [unit, ref] : spec.app_images) {
      if (base::Status warmed = AppWarm(ctx, unit, ref); !warmed) {
        return base::Fail(base::Wrapf(warmed.error(), "warm image unit {}", unit));
      }
    }
  }
  if (spec.promoter.empty()) return {};
  const nodestorage::Resource& resource = spec.storage.resource;
  if (!resource.replicated) return ChainStart(ctx);
  base::Result<std::string> snippet = drbd::ReactorConfig(resource.name, spec.promoter);
  if (!snippet) return base::Fail(snippet.error());
  return ReactorStart(ctx, resource.name, *snippet);
}

base::Status Client::waitStatus(const base::Context& ctx, std::string_view resource,
                                base::Duration interval,
                                const std::function<bool(const QuorumState&)>& ready) {
  return base::PollUntil(ctx, clock_, interval, [&]() -> base::Result<bool> {
    // A failed ask (the guest still starting DRBD, a dropped channel) is only "not yet": the
    // caller's context alone ends the wait.
    base::Result<QuorumState> state = Status(ctx, resource);
    return state && ready(*state);
  });
}

base::Status Client::WaitQuorate(const base::Context& ctx, std::string_view resource,
                                 base::Duration interval) {
  return waitStatus(ctx, resource, interval,
                    [](const QuorumState& state) { return state.quorate; });
}

}  // namespace pelmor::guestagent
