#include "agent/host/doors/admin_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/host/core/dial_control.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

// A line may be at most 1 MiB; most are short, so the buffer starts at 64 KiB.
constexpr size_t kLineStart = 64 << 10;
constexpr size_t kLineMax = 1 << 20;
constexpr base::Duration kReconnectAfter = 1s;

// The kinds the dashboard asks for on the household's behalf; everything else (status, stop,
// pairing, guest updates ...) belongs to this machine's owner or the controller.
constexpr std::string_view kGuestKinds[] = {
    "app-install",    "app-prewarm", "app-restore",  "app-uninstall", "app-cache-empty",
    "app-members",    "app-usage",   "backup-now",   "backup-list",   "backup-folder",
    "backup-restore", "nesk-claim",  "nesk-recheck", "alert-dismiss", "wish",
};

// The settings config-set may change from the guest: those of the backups, never the service
// address.
constexpr std::string_view kBackupSettings[] = {"backup-dir", "backup-key-saved", "backup-adopt"};

template <size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view word) {
  for (std::string_view s : set) {
    if (s == word) return true;
  }
  return false;
}

// One connection as its directive tasks share it: outcome lines go out whole, one at a time, and
// a line that cannot go out within the stall bound closes the connection.
class PortConn {
 public:
  PortConn(std::shared_ptr<base::Connection> conn, const base::Logf& logf,
           base::Duration write_stall, std::shared_ptr<std::atomic<int>> in_flight)
      : conn_(std::move(conn)),
        logf_(logf),
        write_stall_(write_stall),
        in_flight_(std::move(in_flight)) {}

  void Write(const api::DirectiveOutcome& o) {
    base::Result<std::string> line = base::EncodeJson(o);
    if (!line) return;
    line->push_back('\n');
    const base::SteadyTime deadline = std::chrono::steady_clock::now() + write_stall_;
    bool written = false;
    if (takeTurn(deadline)) {
      // Not the agent's context: the texts of a shutdown must still reach the guest.
      auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
      base::Status s = conn_->WriteAll(ctx, *line);
      cancel();
      endTurn();
      // A closed connection loses the outcome, as the guest has given up on it.
      written = s || !s.error().Is(base::kErrDeadlineExceeded);
    }
    if (written) return;
    if (!stalled_.exchange(true)) {
      logf_("admin port: the guest read no outcome for {}; closing the connection",
            base::FormatDuration(write_stall_));
    }
    conn_->Close();
  }

  // The writer's turn, waited for until `deadline` (a plain flag under a mutex rather than a
  // timed mutex, whose timed lock ThreadSanitizer cannot follow).
  bool takeTurn(base::SteadyTime deadline) {
    std::unique_lock lock(write_mu_);
    if (!turn_free_.wait_until(lock, deadline, [this] { return !writing_; })) return false;
    writing_ = true;
    return true;
  }
  void endTurn() {
    {
      std::lock_guard lock(write_mu_);
      writing_ = false;
    }
    turn_free_.notify_one();
  }

  // Counts a directive in; false when `max` are already in flight.
  bool Admit(int max) {
    int n = in_flight_->load();
    while (n < max) {
      if (in_flight_->compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void Leave() { in_flight_->fetch_sub(1); }

 private:
  std::shared_ptr<base::Connection> conn_;
  base::Logf logf_;
  const base::Duration write_stall_;
  std::mutex write_mu_;
  std::condition_variable turn_free_;
  bool writing_ = false;
  std::atomic<bool> stalled_{false};
  // Shared by the connections of one admin port: directives of an ended connection still count.
  std::shared_ptr<std::atomic<int>> in_flight_;
};

// One allowed directive: offered to the loop, its outcome written when it comes.
void submit(const base::Context& ctx, PortConn& port, LocalRequests& local, api::Directive d) {
  const std::string id = d.id;
  LocalRequest rq = LocalRequest::Make(std::move(d));
  auto resp = rq.resp;
  std::optional<api::DirectiveOutcome> o;
  if (!local.Offer(ctx, std::move(rq))) {
    o = api::Failed(id, "agent is shutting down");
  } else {
    o = resp->Receive(ctx);
    if (!o) o = api::Failed(id, "agent shut down before the directive was applied");
  }
  // Out of flight before the write, so that a guest that has read the outcome may send the next.
  port.Leave();
  port.Write(*o);
}

}  // namespace

bool guestMayAsk(const api::Directive& d) {
  if (d.kind == "config-set") {
    base::Result<api::ConfigSetting> setting = base::DecodeJson<api::ConfigSetting>(d.payload);
    return setting && oneOf(kBackupSettings, setting->key);
  }
  return oneOf(kGuestKinds, d.kind);
}

base::Error serveAdminPortConn(const base::Context& ctx, std::shared_ptr<base::Connection> conn,
                               LocalRequests& local, const base::Logf& logf, base::TaskGroup& tasks,
                               const AdminPortLimits& limits,
                               std::shared_ptr<std::atomic<int>> in_flight) {
  if (in_flight == nullptr) in_flight = std::make_shared<std::atomic<int>>(0);
  auto port = std::make_shared<PortConn>(conn, logf, limits.write_stall, std::move(in_flight));
  base::LineReader lines(*conn, kLineStart, kLineMax);
  for (;;) {
    base::Result<std::string> line = lines.Next(ctx);
    if (!line) {
      if (line.error().Is(base::kErrClosed)) return base::Error(base::kErrEOF);
      return line.error();
    }
    std::string_view text = base::TrimSpace(*line);
    if (text.empty()) continue;
    base::Result<api::Directive> d = base::DecodeJson<api::Directive>(text);
    if (!d) {
      port->Write(api::Failed("", "bad request: " + d.error().message()));
      continue;
    }
    if (!guestMayAsk(*d)) {
      logf("admin port: refused a {} directive from the guest", base::Quote(d->kind));
      port->Write(
          api::Failed(d->id, "the VM may not ask for " + d->kind + "; only an app install"));
      continue;
    }
    if (!port->Admit(limits.max_in_flight)) {
      logf("admin port: refused a directive kind={} from the guest: {} already in flight", d->kind,
           limits.max_in_flight);
      port->Write(api::Failed(d->id, "too many directives from the VM at once; try again"));
      continue;
    }
    // Never the payload: it can carry a backup key.
    logf("admin port: directive kind={} submitted by the guest's dashboard", d->kind);
    tasks.Go([ctx, port, &local, d = std::move(*d)]() mutable {
      submit(ctx, *port, local, std::move(d));
    });
  }
}

void serveAdminPort(const base::Context& ctx, const std::string& socket_path, LocalRequests& local,
                    const base::Logf& logf, const AdminPortLimits& limits) {
  if (socket_path.empty()) return;
  // The directives' tasks outlive their connection; all end with `ctx`, and are joined here.
  base::TaskGroup tasks;
  // One count across reconnections: a guest cannot pile up tasks by dropping its connection.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    base::Result<base::Connection> dialed = dialControl(ctx, socket_path);
    if (!dialed) return;
    logf("admin port: serving the guest's dashboard at {}", socket_path);
    auto conn = std::make_shared<base::Connection>(std::move(*dialed));
    base::Error ended = serveAdminPortConn(ctx, conn, local, logf, tasks, limits, in_flight);
    if (ctx.Done()) {
      // Their shutdown outcomes go out before the connection closes.
      tasks.Wait();
      conn->Close();
      return;
    }
    conn->Close();
    logf("admin port: {}; reconnecting", ended);
    if (!base::RealClock().Sleep(ctx, kReconnectAfter)) return;
  }
}

}  // namespace pelmor::host
