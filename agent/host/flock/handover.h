// Handing the primary role to a peer (after flushing the data volume), releasing a machine held
// out of it, and the plain flush.
#pragma once

#include <string>

#include "agent/guestagent/client/client.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

// The guest operations the handover and the sync use.
class guestEvictor {
 public:
  virtual ~guestEvictor() = default;
  // "synced", or "skipped: data volume not mounted here".
  virtual base::Result<std::string> FsSync(const base::Context& ctx) = 0;
  virtual base::Status ReactorEvict(const base::Context& ctx, bool keep_masked, bool unmask) = 0;
};

// The control-channel client as a guestEvictor.
class clientEvictor final : public guestEvictor {
 public:
  explicit clientEvictor(guestagent::Client& client) : client_(client) {}
  base::Result<std::string> FsSync(const base::Context& ctx) override {
    return client_.FsSync(ctx);
  }
  base::Status ReactorEvict(const base::Context& ctx, bool keep_masked, bool unmask) override {
    return client_.ReactorEvict(ctx, keep_masked, unmask);
  }

 private:
  guestagent::Client& client_;
};

// "handover" with the payload "", "keep-masked" or "unmask".
api::DirectiveOutcome applyHandover(const Config& cfg, const base::Context& ctx,
                                    guestEvictor& guest, const api::Directive& d,
                                    const base::Logf& logf);
// "sync".
api::DirectiveOutcome applySync(const Config& cfg, const base::Context& ctx, guestEvictor& guest,
                                const api::Directive& d, const base::Logf& logf);

}  // namespace pelmor::host
