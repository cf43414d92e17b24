#include "agent/host/doors/admin_socket.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "agent/host/core/beat.h"
#include "agent/host/doors/dispatch.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/socket_folder.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace pelmor::host {
namespace {

// A directive is a short record; its payload carries at most a certificate or a key.
constexpr std::size_t kDirectiveCap = 4 << 20;

// The installing user as a uid: a number, or a name from the user database.
base::Result<uid_t> ownerUid(const std::string& owner) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(owner.data(), owner.data() + owner.size(), uid);
  if (ec == std::errc() && end == owner.data() + owner.size()) return uid;
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  int err = ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    base::Error cause = err != 0 ? base::Error::FromErrno(err) : base::Error("no such user");
    return base::Fail(base::Wrapf(cause, "the install user {}", base::Quote(owner)));
  }
  return pw.pw_uid;
}

std::string folderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The socket's folder. Folders made here get the door's mode: passable (0711) when an installing
// user must reach the socket, private (0700) otherwise. An existing folder keeps its mode (it may
// be /run), except that an installing user is given passage; the socket's own mode and the
// peer check keep everyone else out. A folder that others share (sticky, or writable by them)
// or own is refused rather than changed under them.
base::Status socketFolder(const std::string& folder, bool passable) {
  if (base::Result<bool> made =
          base::MakeFolder(folder, passable ? base::kFolderPassable : base::kFolderPrivate);
      !made) {
    return base::Fail(made.error());
  }
  base::Result<base::FolderInfo> info = base::InspectFolder(folder);
  if (!info) return base::Fail(info.error());
  if (!info->own) return base::Fail(base::Errorf("{} is not a folder of this agent's own", folder));
  constexpr mode_t kPassage = S_IXGRP | S_IXOTH;
  if (passable && (info->mode & kPassage) != kPassage &&
      ::chmod(folder.c_str(), info->mode | kPassage) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", folder));
  }
  return {};
}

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
  auto end = wait.Until(base::SteadyTime::max(), [&] { return mine->taken; });
  // Still under the lock: a request not taken by now is withdrawn, so it is never answered
  // after its door has given up.
  const bool taken = mine->taken;
  offered_.erase(mine);
  (void)end;
  return taken;
}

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
  return *takeLocked();
}

base::Status restrictDoor(const std::string& socket_path, const std::string& owner) {
  if (owner.empty()) {
    if (::chmod(socket_path.c_str(), 0600) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "chmod", socket_path));
    }
    return {};
  }
  base::Result<uid_t> uid = ownerUid(owner);
  if (!uid) return base::Fail(uid.error());
  if (*uid != ::geteuid() && ::lchown(socket_path.c_str(), *uid, static_cast<gid_t>(-1)) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chown", socket_path));
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", socket_path));
  }
  return {};
}

void handleLocal(const base::Context& ctx, api::UnixConn conn, LocalRequests& local,
                 const std::function<bool(uid_t)>& allowed, const base::Logf& logf,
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
  if (!o) {
    auto late = resp->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1),
                                   base::Context::Background());
    if (late) o = std::move(*late);
  }
  writeOutcome(conn, o ? *o : api::Failed("", "agent shut down before the directive was applied"),
               logf, io_deadline);
}

void serveLocal(const base::Context& ctx, const std::string& socket_path, const std::string& owner,
                LocalRequests& local, const base::Logf& logf, const AdminSocketLimits& limits) {
  if (socket_path.empty()) return;
  std::optional<uid_t> owner_uid;
  if (!owner.empty()) {
    base::Result<uid_t> uid = ownerUid(owner);
    if (!uid) {
      logf("admin socket: restricting {}: {} (local CLI unavailable)", socket_path, uid.error());
      return;
    }
    owner_uid = *uid;
  }
  if (base::Status s = socketFolder(folderOf(socket_path), owner_uid.has_value()); !s) {
    logf("admin socket: {} (local CLI unavailable)", s.error());
    return;
  }
  std::error_code ec;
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
  const uid_t self = ::geteuid();
  auto allowed = [owner_uid, self](uid_t uid) {
    return uid == 0 || uid == self || (owner_uid && uid == *owner_uid);
  };
  logf("admin socket listening at {}", socket_path);

  auto active = std::make_shared<std::atomic<int>>(0);
  base::TaskGroup handlers;  // joined on return; each handler ends by itself
  for (;;) {
    base::Result<api::UnixConn> conn = listener->Accept(ctx);
    if (!conn) {
      if (!ctx.Done()) logf("admin socket: accept: {} (local CLI unavailable)", conn.error());
      return;
    }
    if (active->fetch_add(1) >= limits.max_connections) {
      active->fetch_sub(1);
      writeOutcome(*conn,
                   api::Failed("", "the admin socket is serving too many requests; try again"),
                   logf, std::chrono::milliseconds(100));
      continue;
    }
    auto c = std::make_shared<api::UnixConn>(std::move(*conn));
    handlers.Go([&ctx, &local, &logf, allowed, active, c, d = limits.io_deadline] {
      handleLocal(ctx, std::move(*c), local, allowed, logf, d);
      active->fetch_sub(1);
    });
  }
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
