// The local doors' hand-over to the observe loop, and the admin socket that the command line and
// the notification-area icon talk to.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/context_wait.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mailbox.h"
#include "base/time.h"
#include "base/wake.h"
#include "shared/api/directive.h"
#include "shared/api/unix_socket.h"

namespace pelmor::host {

// A directive that arrived on this machine, with the queue for its one outcome. The queue has
// room for exactly one, so the answer never waits on a door that has gone away.
struct LocalRequest {
  api::Directive d;
  std::shared_ptr<base::Mailbox<api::DirectiveOutcome>> resp;

  static LocalRequest Make(api::Directive d) {
    return {std::move(d), std::make_shared<base::Mailbox<api::DirectiveOutcome>>(1)};
  }
};

// The one local request channel, without a buffer: an offer waits until a holder (the observe
// loop, or a door keeper while the agent waits) takes it. Thread-safe.
class LocalRequests {
 public:
  // `ready`, when given, is notified at every offer, so a loop can wait on it beside other
  // sources and then TryTake.
  explicit LocalRequests(base::Wake* ready = nullptr) : ready_(ready) {}

  // Offers `rq` and waits until it is taken; false (and the request withdrawn) when `ctx` ends
  // first.
  bool Offer(const base::Context& ctx, LocalRequest rq);
  // A request on offer, without waiting.
  std::optional<LocalRequest> TryTake();
  // The next request on offer, waiting until `deadline` or the end of `ctx`.
  std::expected<LocalRequest, base::WaitEnd> TakeUntil(base::SteadyTime deadline,
                                                       const base::Context& ctx);

 private:
  struct Offered {
    LocalRequest rq;
    bool taken = false;
  };
  std::optional<LocalRequest> takeLocked();

  base::Wake* const ready_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Offered> offered_;
};

// Bounds that keep one client from holding the socket.
struct AdminSocketLimits {
  // Connections served at once; more are answered with a refusal and closed.
  int max_connections = 32;
  // How long a client has to send its directive, and the agent to write an outcome.
  base::Duration io_deadline = std::chrono::seconds(10);
};

// Serves the admin socket at `socket_path` until `ctx` ends or the socket cannot be served; an
// empty path disables it. `owner` is the installing user (a user name or a numeric uid), who
// may use the socket besides root and the agent's own user; it may be empty.
void serveLocal(const base::Context& ctx, const std::string& socket_path, const std::string& owner,
                LocalRequests& local, const base::Logf& logf, const AdminSocketLimits& limits = {});

// Serves one accepted connection: one directive in, one outcome out. `allowed` says whether a
// peer uid may use the socket.
void handleLocal(const base::Context& ctx, api::UnixConn conn, LocalRequests& local,
                 const std::function<bool(uint32_t)>& allowed, const base::Logf& logf,
                 base::Duration io_deadline);

// Accepts on `listener` until `ctx` ends or accepting fails, each connection served by
// handleLocal on a task of its own, at most limits.max_connections at once (the others are
// refused with an outcome and closed).
void serveAccepted(const base::Context& ctx, api::UnixListener& listener,
                   const std::function<bool(uint32_t)>& allowed, LocalRequests& local,
                   const base::Logf& logf, const AdminSocketLimits& limits);

// The steps of serveLocal after the socket's folder, the same on every system: whatever is at
// the path is removed, the socket listened on, its door restricted (restrictDoor with `owner`)
// and then served (serveAccepted); a step that fails is logged and ends the door.
void listenAndServe(const base::Context& ctx, const std::string& socket_path,
                    const std::string& owner, const std::function<bool(uint32_t)>& allowed,
                    LocalRequests& local, const base::Logf& logf, const AdminSocketLimits& limits);

// Limits the socket file to the agent's user and `owner`: the socket 0600 and owned by `owner`
// when one is named. (Its folder was made passable for the owner before the socket was bound.)
base::Status restrictDoor(const std::string& socket_path, const std::string& owner);

// How often the door keeper beats while nothing arrives.
inline constexpr base::Duration kHoldDoorTick = std::chrono::seconds(10);

// Answers the local doors in the observe loop's place while the agent waits (for the install,
// a disk, the network, a guest that does not answer): `stop` is applied, anything else refused
// with the reason `refusal` gives at that moment. Beats the watchdog all the while. Returns
// success when `until` ends, else the error of `ctx`.
base::Status holdDoor(const Config& cfg, const base::Context& ctx, LocalRequests& local,
                      const std::function<std::string()>& refusal, const base::Context& until,
                      const base::Logf& logf, base::Duration tick = kHoldDoorTick);

}  // namespace pelmor::host
