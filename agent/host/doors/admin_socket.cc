/*
 * Takes one directive from an admitted connection on a Unix socket, hands it to whichever loop is
 * taking local requests, and writes one JSON outcome back. listenAndServe prepares the socket,
 * serveAccepted runs handleLocal on a task for each admitted connection, and that task blocks in
 * LocalRequests::Offer until a taker claims the request. The taker answers through the request's
 * own mailbox. Offers and takers share one list, one mutex and one condition variable. holdDoor is
 * such a taker: it applies stop and refuses the rest until one of its two contexts ends.
 */
#include "agent/host/doors/admin_socket.h"

#include <atomic>
#include <filesystem>

#include "agent/host/core/beat.h"
#include "agent/host/doors/dispatch.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace pelmor::host {
namespace {

// A directive is a short record; its payload carries at most a certificate or a key.
constexpr std::size_t kDirectiveCap = 4 << 20;

// Builds its own context instead of taking the caller's, because some callers report a shutdown
// and their context has already ended. The deadline is set afresh, so time spent reading or
// waiting does not shorten the write.
void writeOutcome(api::UnixConn& conn, const api::DirectiveOutcome& o, const base::Logf& logf,
                  base::Duration deadline) {
  base::Result<std::string> text = base::EncodeJson(o);
  if (!text) return;
  text->push_back('\n');
  conn.SetDeadline(std::chrono::steady_clock::now() + deadline);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
  if (base::Status s = conn.WriteAll(ctx, *text); !s) {
    logf("admin socket: writing the outcome: {}", s.error());
  }
  cancel();
}

}  // namespace

bool LocalRequests::Offer(const base::Context& ctx, LocalRequest rq) {
  std::list<Offered>::iterator mine;
  {
    std::lock_guard lock(mu_);
    offered_.push_back(Offered{std::move(rq)});
    mine = std::prev(offered_.end());
  }
  changed_.notify_all();
  if (ready_ != nullptr) ready_->Notify();
  base::ContextWait wait(mu_, changed_, ctx);
  // The wait has no deadline: it ends when a taker sets the flag or when ctx ends. If both happen
  // together the flag decides, so a request already taken is reported as taken.
  auto end = wait.Until(base::SteadyTime::max(), [&] { return mine->taken; });
  // Still under the lock: a request not taken by now is withdrawn, so it is never answered
  // after its door has given up.
  const bool taken = mine->taken;
  offered_.erase(mine);
  (void)end;
  return taken;
}

// Needs mu_ held. Claims the oldest untaken offer; the emptied entry stays in the list until its
// own Offer wakes and erases it, which is why taken entries are skipped.
std::optional<LocalRequest> LocalRequests::takeLocked() {
  for (Offered& o : offered_) {
    if (!o.taken) {
      o.taken = true;
      changed_.notify_all();
      return std::move(o.rq);
    }
  }
  return std::nullopt;
}

std::optional<LocalRequest> LocalRequests::TryTake() {
  std::lock_guard lock(mu_);
  return takeLocked();
}

std::expected<LocalRequest, base::WaitEnd> LocalRequests::TakeUntil(base::SteadyTime deadline,
                                                                    const base::Context& ctx) {
  base::ContextWait wait(mu_, changed_, ctx);
  auto end = wait.Until(deadline, [&] {
    for (const Offered& o : offered_) {
      if (!o.taken) return true;
    }
    return false;
  });
  if (end) return std::unexpected(*end);
  // The wait still holds the lock, so no other taker can have claimed the entry its condition saw,
  // and the optional has a value.
  return *takeLocked();
}

void handleLocal(const base::Context& ctx, api::UnixConn conn, LocalRequests& local,
                 const std::function<bool(uint32_t)>& allowed, const base::Logf& logf,
                 base::Duration io_deadline) {
  // The folder's mode already keeps others out; the kernel's record of the peer is the check
  // that does not depend on how the folder was made.
  base::Result<api::UnixConn::Peer> peer = conn.PeerCredentials();
  if (!peer || !allowed(peer->uid)) {
    if (peer) logf("admin socket: refusing a connection from uid {}", peer->uid);
    writeOutcome(conn,
                 api::Failed("",
                             "permission denied: only root and the installing user may "
                             "use the admin socket"),
                 logf, io_deadline);
    return;
  }
  conn.SetDeadline(std::chrono::steady_clock::now() + io_deadline);
  base::Result<std::string> text = conn.ReadJsonValue(ctx, kDirectiveCap);
  // Checked before the error is treated as a bad request, since the end of ctx also makes the read
  // fail.
  if (!text && ctx.Done()) {
    writeOutcome(conn, api::Failed("", "agent is shutting down"), logf, io_deadline);
    return;
  }
  base::Result<api::Directive> d =
      text ? base::DecodeFirstJson<api::Directive>(*text) : base::Fail(text.error());
  if (!d) {
    writeOutcome(conn, api::Failed("", "bad request: " + d.error().message()), logf, io_deadline);
    return;
  }
  if (d->kind.empty()) {
    writeOutcome(conn, api::Failed(d->id, "directive has no kind"), logf, io_deadline);
    return;
  }
  // Never the payload: it can carry keys and certificates.
  logf("admin socket: directive kind={} submitted locally", d->kind);
  LocalRequest rq = LocalRequest::Make(std::move(*d));
  auto resp = rq.resp;
  if (!local.Offer(ctx, std::move(rq))) {
    writeOutcome(conn, api::Failed("", "agent is shutting down"), logf, io_deadline);
    return;
  }
  std::optional<api::DirectiveOutcome> o = resp->Receive(ctx);
  // The taker may still be at work when ctx ends, so it gets one more second, on a background
  // context because ctx would end the wait at once.
  if (!o) {
    auto late = resp->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1),
                                   base::Context::Background());
    if (late) o = std::move(*late);
  }
  writeOutcome(conn, o ? *o : api::Failed("", "agent shut down before the directive was applied"),
               logf, io_deadline);
}

void serveAccepted(const base::Context& ctx, api::UnixListener& listener,
                   const std::function<bool(uint32_t)>& allowed, LocalRequests& local,
                   const base::Logf& logf, const AdminSocketLimits& limits) {
  auto active = std::make_shared<std::atomic<int>>(0);
  base::TaskGroup handlers;  // joined on return; each handler ends by itself
  for (;;) {
    base::Result<api::UnixConn> conn = listener.Accept(ctx);
    if (!conn) {
      if (!ctx.Done()) logf("admin socket: accept: {} (local CLI unavailable)", conn.error());
      return;
    }
    // fetch_add returns the count before this connection: with a limit of 32, a value of 31 is
    // admitted and 32 is refused, and the refused one gives its place back.
    if (active->fetch_add(1) >= limits.max_connections) {
      active->fetch_sub(1);
      // Written on the accepting thread, so the short limit bounds how long a slow client delays
      // the next accept.
      writeOutcome(*conn,
                   api::Failed("", "the admin socket is serving too many requests; try again"),
                   logf, std::chrono::milliseconds(100));
      continue;
    }
    auto c = std::make_shared<api::UnixConn>(std::move(*conn));
    // ctx, local and logf are held by reference, which works because the task group is joined
    // before this function returns.
    handlers.Go([&ctx, &local, &logf, allowed, active, c, d = limits.io_deadline] {
      handleLocal(ctx, std::move(*c), local, allowed, logf, d);
      active->fetch_sub(1);
    });
  }
}

void listenAndServe(const base::Context& ctx, const std::string& socket_path,
                    const std::string& owner, const std::function<bool(uint32_t)>& allowed,
                    LocalRequests& local, const base::Logf& logf, const AdminSocketLimits& limits) {
  std::error_code ec;
  // Binding fails if anything is already at the path, such as the socket of an earlier run. An
  // error here is ignored; Listen fails in turn if the path is still occupied.
  std::filesystem::remove(socket_path, ec);
  base::Result<api::UnixListener> listener = api::UnixListener::Listen(socket_path);
  if (!listener) {
    logf("admin socket: listen {}: {} (local CLI unavailable)", socket_path, listener.error());
    return;
  }
  if (base::Status s = restrictDoor(socket_path, owner); !s) {
    logf("admin socket: restricting {}: {} (local CLI unavailable)", socket_path, s.error());
    return;
  }
  logf("admin socket listening at {}", socket_path);
  serveAccepted(ctx, *listener, allowed, local, logf, limits);
}

base::Status holdDoor(const Config& cfg, const base::Context& ctx, LocalRequests& local,
                      const std::function<std::string()>& refusal, const base::Context& until,
                      const base::Logf& logf, base::Duration tick) {
  auto [hold, cancel] = base::WithCancel(ctx);
  base::CancelRegistration on_until = until.OnCancel([cancel = cancel] { cancel(); });
  for (;;) {
    if (cfg.beat != nullptr) cfg.beat->beat();
    auto rq = local.TakeUntil(std::chrono::steady_clock::now() + tick, hold);
    if (!rq) {
      if (rq.error() == base::WaitEnd::kDeadline) continue;
      cancel();
      // ctx is asked first, so if both contexts have ended the caller gets the error rather than
      // success.
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return {};
    }
    if (rq->d.kind == "stop") {
      rq->resp->Post(applyStop(cfg, rq->d, logf));
      continue;
    }
    const std::string reason = refusal();
    logf("admin socket: refusing {} -- {}", rq->d.kind, reason);
    rq->resp->Post(api::Failed(rq->d.id, reason));
  }
}

}  // namespace pelmor::host
