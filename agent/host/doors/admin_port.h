// The admin port: the dashboard inside the guest asks the host agent for installs, backups and
// the like over the guest's serial port `pelmor.admin`, which QEMU offers here as a Unix socket.
// One directive per line in, one outcome per line out, matched by id; only the kinds the guest
// may ask for are handed to the observe loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/host/doors/admin_socket.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "shared/api/directive.h"

namespace pelmor::host {

// Bounds that keep a guest from holding host threads.
struct AdminPortLimits {
  // Directives waiting for their outcome, across the port's connections; more are refused.
  int max_in_flight = 32;
  // How long one outcome line may take to go out (a guest that stops reading); then the
  // connection is closed.
  base::Duration write_stall = std::chrono::seconds(10);
};

// Whether the guest's dashboard may ask for `d`: an exact, case-sensitive kind of the
// allow-list; config-set only for a backup setting.
bool guestMayAsk(const api::Directive& d);

// Serves the admin port at `socket_path` (QEMU listens there) until `ctx` ends, reconnecting 1 s
// after each connection ends. An empty path disables it.
void serveAdminPort(const base::Context& ctx, const std::string& socket_path, LocalRequests& local,
                    const base::Logf& logf, const AdminPortLimits& limits = {});

// Serves one connection until reading stops, and returns why: kErrEOF when the guest's side ended
// or the connection was closed, the line reader's too-long error, or the read's error. Each
// allowed directive runs in a task of `tasks`, which shares `conn` and may outlive the call: its
// outcome is then written to the closed connection and lost. `in_flight` counts the port's
// directives across its connections (a fresh count when null).
base::Error serveAdminPortConn(const base::Context& ctx, std::shared_ptr<base::Connection> conn,
                               LocalRequests& local, const base::Logf& logf, base::TaskGroup& tasks,
                               const AdminPortLimits& limits = {},
                               std::shared_ptr<std::atomic<int>> in_flight = nullptr);

}  // namespace pelmor::host
