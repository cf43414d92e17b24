// Routing and dispatch: every directive, from whichever door, ends in exactly one outcome.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/core/acts.h"
#include "agent/host/core/config.h"
#include "agent/host/doors/admin_socket.h"
#include "agent/host/doors/lane.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/directive.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// The cause with which a machine shutdown (or a stop asked on the admin socket) cancels the
// agent: the act in flight is aborted and the guest powered off.
inline constexpr base::Sentinel kErrShutdown{"pelmor is shutting down"};
// Whether `ctx` was cancelled with a cause that is, or wraps, kErrShutdown.
bool shuttingDown(const base::Context& ctx);

class CertRequester;  // the observe pass's key and certificate request

// Writes a certificate and its key into the guest's volume.
class CertWriter {
 public:
  virtual ~CertWriter() = default;
  virtual base::Status WriteCert(const base::Context& ctx, const std::string& cert,
                                 const std::string& key) = 0;
};

// What the observe pass lends to the handlers of the controller's kinds; either may be null.
// Shared, since an act may still hold them after its pass has ended.
struct PassTools {
  std::shared_ptr<CertRequester> cr;
  std::shared_ptr<CertWriter> up;
};

// What a handler gets: the call's context, its own copy of the configuration, the directive and
// the collaborators. Later subsystems add their collaborators here.
struct DirectiveCall {
  const base::Context& ctx;
  const Config& cfg;
  const api::Directive& d;
  Origin origin;
  // The current guest client (may be null); handlers ask it for the operation sets they need.
  const std::shared_ptr<GuestReader>& r;
  notify::Notifier* n;
  const base::Logf& logf;
  const PassTools& tools;
};

// A kind's handler, with its guards; it answers with the directive's id.
using DirectiveHandler = std::function<api::DirectiveOutcome(const DirectiveCall&)>;

// The kind table. Kinds are matched exactly; a kind with no handler goes to applyDirective,
// which answers the controller's own kinds and "unhandled kind " + kind for the rest. Built
// once at start, read-only afterwards (so safe from every task).
class Dispatcher {
 public:
  // `n` is the alert store as Notifier (may be null).
  Dispatcher(notify::Notifier* n, base::Logf logf);

  // Adds (or replaces) the handler of `kind`.
  void Register(std::string kind, DirectiveHandler handler);

  // The local-only gate, then the kind's handler.
  api::DirectiveOutcome dispatch(const base::Context& ctx, const Config& cfg,
                                 const api::Directive& d, Origin origin,
                                 const std::shared_ptr<GuestReader>& r,
                                 const PassTools& tools = {}) const;

  notify::Notifier* notifier() const { return n_; }
  const base::Logf& logf() const { return logf_; }

 private:
  notify::Notifier* const n_;
  const base::Logf logf_;
  std::map<std::string, DirectiveHandler, std::less<>> handlers_;
};

// Routes `d` inline, as a pull or as the act. Handled: the outcome is final and the caller
// delivers it with finish. Not handled: it went off the loop and its result arrives from the
// lane. `rq` is the local request it came with, none for a controller directive.
std::pair<api::DirectiveOutcome, bool> run(const base::Context& ctx, const Config& cfg,
                                           const Dispatcher& dsp, const api::Directive& d,
                                           Origin origin, std::optional<LocalRequest> rq,
                                           const std::shared_ptr<GuestReader>& r,
                                           const PassTools& tools = {});

// Delivers one result (observe loop only): to its local request, or onto the controller's
// pending queue when it has an id.
void finish(std::vector<api::DirectiveOutcome>& pending, const base::Logf& logf, ActResult result);

// The stop kind: cancels the agent's run with kErrShutdown, once.
api::DirectiveOutcome applyStop(const Config& cfg, const api::Directive& d, const base::Logf& logf);

}  // namespace pelmor::host
