// QEMU's machine protocol: one short connection per operation, line-delimited JSON.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::platform {

// Presses the power button when QMP answers, and again while it still answers, and succeeds once
// QMP no longer answers (at once when it never did); fails when QMP still answers after `grace`.
base::Status ShutdownVM(const base::Context& ctx, const std::string& qmp_sock,
                        base::Duration grace);
// "console.sock" in the folder of the QMP socket.
std::string DebugConsolePath(std::string_view qmp_sock);
// The guest's second serial port becomes a listening Unix socket at console_sock.
base::Status DebugArm(const base::Context& ctx, const std::string& qmp_sock,
                      const std::string& console_sock);
// The guest's second serial port becomes a null device again.
base::Status DebugDisarm(const base::Context& ctx, const std::string& qmp_sock);

namespace internal {

// Bound of the set-up and of a reachability dial; the command deadline without a caller's one.
inline constexpr base::Duration kQMPTimeout = std::chrono::seconds(10);
// The longest line QEMU may send: its largest replies (the QMP schema, a full block query) stay
// well below it, and a peer that never ends a line cannot make us hold more.
inline constexpr size_t kQMPMaxLine = 4 << 20;
// How long a press goes unanswered before the button is pressed again: a guest early in its
// boot has not begun watching the button yet and never hears the first.
inline constexpr base::Duration kPowerButtonAgain = std::chrono::seconds(10);
// ShutdownVM with the interval between presses.
base::Status shutdownVM(const base::Context& ctx, const std::string& qmp_sock, base::Duration grace,
                        base::Duration again);
// Wrapped by the error of a command this QEMU does not know.
inline constexpr base::Sentinel kErrCommandNotFound{"CommandNotFound"};

// One open QMP connection, closed when destroyed.
class qmpConn {
 public:
  ~qmpConn();
  qmpConn(const qmpConn&) = delete;
  qmpConn& operator=(const qmpConn&) = delete;

  // One command and its reply: the raw JSON of "return". `arguments` is a JSON object's text
  // with its members in ascending order, or empty for none.
  base::Result<std::string> execute(std::string_view command, std::string_view arguments = {});

 private:
  friend base::Result<std::unique_ptr<qmpConn>> dialQMP(const base::Context&, const std::string&);
  qmpConn(base::Connection conn, base::Context ctx);
  base::Status writeAll(std::string_view data);
  // The next line QEMU sent, without its line end; a line longer than kQMPMaxLine fails.
  base::Result<std::string> readLine();

  base::Connection conn_;
  base::Context ctx_;
  std::string buffer_;
};

// Connects, reads the greeting and negotiates capabilities.
base::Result<std::unique_ptr<qmpConn>> dialQMP(const base::Context& ctx, const std::string& path);
// Connect, one command, close.
base::Result<std::string> qmpExecute(const base::Context& ctx, const std::string& path,
                                     std::string_view command, std::string_view arguments = {});
// The socket accepts a connection within kQMPTimeout.
bool qmpReachable(const base::Context& ctx, const std::string& path);
// The lowest index N for which "pelmor-mem" N is not among the backends of a query-memdev reply.
base::Result<int> nextMemoryID(std::string_view reply);

}  // namespace internal
}  // namespace pelmor::platform
