/*
 * Asks a gate over TCP for a single line and turns it into a verdict that guest recovery can use.
 * readGate sets one deadline for the whole probe, Dial opens a non-blocking socket, ReadLine
 * collects the answer and parseGate interprets it; both socket waits go through WaitFor. No
 * failure reaches the caller as an error: it is logged and becomes a default verdict, with which
 * recovery proceeds as if there were no gate.
 */
#include "agent/host/gate_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace pelmor::host::internal {
namespace {

// The newline must fall within the first 4096 bytes: 4095 bytes of text and a newline pass, 4096
// bytes without one fail.
constexpr size_t kLineBufferMax = 4096;
// Waits are sliced so that the caller's cancellation is seen promptly.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

using Fd = base::UniqueFd;

std::string TimeoutText(std::string_view op, std::string_view address) {
  return fmt::format("{} tcp {}: i/o timeout", op, address);
}

// Splits "host:port" or "[host]:port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon separates the port, so "[fd00::1]:7000" splits into "[fd00::1]" and "7000"; the
  // brackets then go, because getaddrinfo takes the bare address.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

// Waits until `fd` is ready for `events`, the deadline passes or ctx ends.
base::Status WaitFor(const base::Context& ctx, int fd, short events, base::SteadyTime deadline,
                     std::string_view op, std::string_view address) {
  for (;;) {
    // The context is done both when the caller cancels and when its own time runs out. Only an end
    // before the deadline is reported as canceled; otherwise the check below reports a timeout.
    if (ctx.Done() && std::chrono::steady_clock::now() < deadline) {
      return base::Fail(base::Errorf("{} tcp {}: operation was canceled", op, address));
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return base::Fail(base::Error(TimeoutText(op, address)));
    auto slice = std::min<base::Duration>(left, kPollSlice);
    // Rounded up, because a remainder of 0.4 ms cut down to 0 would make poll return at once and
    // the loop spin until the deadline.
    pollfd p{fd, events, 0};
    int n =
        poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno, op));
    // Readiness includes error and hang-up, so callers must still ask the socket what happened:
    // Dial through SO_ERROR, ReadLine through read. A slice that ends with 0 goes round again and
    // rechecks the context.
    if (n > 0) return {};
  }
}

// Returns a connected descriptor that the caller must close. On failure nothing stays open, since
// `owned` closes the socket on each early return.
base::Result<int> Dial(const base::Context& ctx, std::string_view address,
                       std::string_view local_address, base::SteadyTime deadline) {
  std::string op = fmt::format("dial tcp {}", address);
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return base::Fail(base::Errorf("{}: address {}: missing port in address", op, address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("{}: lookup {}: {}", op, host, gai_strerror(rc)));
  }
  // Frees the address list at the end of the function; connect below still reads the address from
  // it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);

  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, op + ": socket"));
  Fd owned(fd);

  // The host's own address on the private link, so that the guest's gate sees the expected peer.
  sockaddr_storage local{};
  // Stays 0 when the local address is empty or not a numeric IP; bind is then skipped and the
  // kernel chooses the source address. The port is left at zero, so the kernel picks that in both
  // cases.
  socklen_t local_len = 0;
  std::string local_text(local_address);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
      inet_pton(AF_INET, local_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    local_len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
             inet_pton(AF_INET6, local_text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    local_len = sizeof(sockaddr_in6);
  }
  if (local_len > 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, op + ": bind"));
  }

  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error is
    // final.
    if (errno != EINPROGRESS) return base::Fail(base::Error::FromErrno(errno, op + ": connect"));
    if (base::Status ready = WaitFor(ctx, fd, POLLOUT, deadline, "dial", address); !ready) {
      return base::Fail(ready.error());
    }
    // The socket also turns writable when the connect fails, so the real result has to be fetched
    // from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::Error::FromErrno(err, op + ": connect"));
  }
  return owned.release();
}

// One line as Go's bufio.Scanner reads it: "\n" ends it and a "\r" before it is dropped; a final
// line without newline counts. Nothing (and no error) for an at once ended stream.
base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx, int fd,
                                                  std::string_view address,
                                                  base::SteadyTime deadline) {
  std::string line;
  char buffer[512];
  for (;;) {
    if (base::Status ready = WaitFor(ctx, fd, POLLIN, deadline, "read", address); !ready) {
      return base::Fail(ready.error());
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // The descriptor is non-blocking, so a read after poll can still find nothing; that leads
      // back to the wait, not to a failure.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error::FromErrno(errno, fmt::format("read tcp {}", address)));
    }
    if (n == 0) {
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    // A read may bring bytes past the newline; they are dropped with the rest, so "a\nb" yields
    // "a". One connection therefore serves one line.
    line.append(buffer, static_cast<size_t>(n));
    if (size_t nl = line.find('\n'); nl != std::string::npos && nl < kLineBufferMax) {
      line.resize(nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (line.size() >= kLineBufferMax) {
      return base::Fail(base::Error("bufio.Scanner: token too long"));
    }
  }
}

}  // namespace

// Returns nothing when the first word is not the expected tag, which readGate treats as no gate
// reply. Otherwise words without "=" and unknown keys are skipped, and a later valid duplicate
// replaces an earlier one: "age=9 age=3" leaves 3.
std::optional<GateVerdict> parseGate(std::string_view line) {
  std::vector<std::string> words = base::Fields(base::TrimSpace(line));
  if (words.empty() || words[0] != "pelmor-gate/1") return std::nullopt;
  bool decided = false, allowed = false, age_known = false;
  int64_t age = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "age") {
      // Go's Atoi: an optional sign, then decimal digits, in range.
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole value must be consumed: "12s" parses as 12 but stops at the "s", so the age
      // stays as it was.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        age = n;
        age_known = true;
      }
    } else if (key == "allowed" && value.size() == 1) {
      if (value == "0" || value == "1") {
        allowed = value == "1";
        decided = true;
      }
    }
  }
  // The second field needs a valid decision, a known age and an age within the limit. The third is
  // filled in regardless: "allowed=1" without an age gives true, false, true, so it means little
  // without the second.
  return GateVerdict{true, decided && age_known && age <= kGateFreshSeconds, allowed};
}

GateVerdict readGate(const base::Context& ctx, std::string_view address,
                     std::string_view local_address, const base::Logf& log) {
  auto [probe, release] = base::WithTimeout(ctx, kGateBudget);
  // One deadline covers connecting and reading, so a slow connect leaves less time for the answer.
  base::SteadyTime deadline = probe.Deadline().value_or(std::chrono::steady_clock::now());

  base::Result<int> fd = Dial(probe, address, local_address, deadline);
  if (!fd) {
    log("guest-recovery: gate {} unreachable ({}) -- proceeding without it", address,
        fd.error().message());
    release();
    return {};
  }
  // Takes ownership before the read, so the connection closes on every return below.
  Fd conn(*fd);
  base::Result<std::optional<std::string>> line = ReadLine(probe, conn.get(), address, deadline);
  release();
  // A successful read can still hold no line, when the peer closes without sending; that case
  // falls to the last log and shows as "<nil>".
  if (line && *line) {
    if (std::optional<GateVerdict> verdict = parseGate(**line)) return *verdict;
    log("guest-recovery: gate {} answered {}, which is not a gate reply -- proceeding without it",
        address, base::Quote(**line));
    return {};
  }
  log("guest-recovery: gate {} gave no answer ({}) -- proceeding without it", address,
      line ? std::string("<nil>") : line.error().message());
  return {};
}

}  // namespace pelmor::host::internal
