/*
 * Asks the guest over TCP whether it may be rebooted and turns its one-line reply into a verdict.
 * readGate dials, has ReadLine collect the line and hands it to parseGate, with one deadline
 * covering both the dial and the read. Each failure on that path ends in a log line and the
 * all-false verdict, so the caller has no error to handle.
 */
#include "agent/host/machine/gate_probe.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/connection.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::host::internal {
namespace {

constexpr size_t kLineBufferMax = 4096;

// Go's net errors for an operation that the context or the deadline ended.
base::Error NetError(std::string_view op, std::string_view address, const base::Error& error) {
  if (error.Is(base::kErrCanceled)) {
    return base::Errorf("{} tcp {}: operation was canceled", op, address);
  }
  if (error.Is(base::kErrDeadlineExceeded)) {
    return base::Errorf("{} tcp {}: i/o timeout", op, address);
  }
  // Other errors pass unchanged: a refused dial already names its operation and address.
  return error;
}

// One line as Go's bufio.Scanner reads it: "\n" ends it and a "\r" before it is dropped; a final
// line without newline counts, its "\r" dropped too. Nothing (and no error) for an at once ended stream.
base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx, base::Connection& conn,
                                                  std::string_view address) {
  std::string line;
  char buffer[512];
  for (;;) {
    base::Result<size_t> n = conn.Read(ctx, buffer);
    if (!n) return base::Fail(NetError("read", address, n.error()));
    if (*n == 0) {
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(base::DropCR(line));
    }
    line.append(buffer, *n);
    // The newline is looked for before the size is checked, so a line ending at index 4095 is
    // still accepted although the buffer then holds 4096 bytes.
    if (size_t nl = line.find('\n'); nl != std::string::npos && nl < kLineBufferMax) {
      return std::optional<std::string>(base::DropCR(std::string_view(line).substr(0, nl)));
    }
    if (line.size() >= kLineBufferMax) {
      return base::Fail(base::Error("bufio.Scanner: token too long"));
    }
  }
}

}  // namespace

std::optional<GateVerdict> parseGate(std::string_view line) {
  std::vector<std::string> words = base::Fields(base::TrimSpace(line));
  if (words.empty() || words[0] != "pelmor-gate/1") return std::nullopt;
  bool decided = false, allowed = false, age_known = false;
  int64_t age = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so "age==4" has the value "=4", which is no number and leaves
    // the age as it was.
    std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "age") {
      // Go's Atoi: an optional sign, then decimal digits, in range.
      std::string_view digits = value;
      // std::from_chars takes a minus sign but no plus sign, so the plus is removed first.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Both checks are needed: an out-of-range number sets ec, while "1.5" parses as 1 and is
      // caught only because end stops at the dot.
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
  // Freshness has only an upper bound, so an age of -5 is fresh. The last stated decision is
  // returned even when stale: "allowed=1 age=400" gives reached and allowed without fresh, so
  // fresh has to be tested before allowed is relied on.
  return GateVerdict{true, decided && age_known && age <= kGateFreshSeconds, allowed};
}

GateVerdict readGate(const base::Context& ctx, std::string_view address,
                     std::string_view local_address, const base::Logf& log) {
  auto [probe, release] = base::WithTimeout(ctx, kGateBudget);
  // An earlier deadline of the caller shortens the budget.
  base::SteadyTime deadline = probe.Deadline().value_or(std::chrono::steady_clock::now());

  base::Result<base::Connection> conn = base::DialTcp(probe, address, local_address, deadline);
  if (!conn) {
    log("guest-recovery: gate {} unreachable ({}) -- proceeding without it", address,
        NetError("dial", address, conn.error()).message());
    release();
    return {};
  }
  // The read gets the same instant as the dial, so time spent connecting is taken from the time
  // left for the reply.
  conn->SetDeadline(deadline);
  base::Result<std::optional<std::string>> line = ReadLine(probe, *conn, address);
  release();
  // The outer test is for a read error, the inner for a stream that closed without a byte. Both
  // reach the last log line, where the closed stream shows as "<nil>".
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
