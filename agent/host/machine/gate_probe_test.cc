/*
 * Tests the gate reader at three levels: parseGate on plain strings, readGate against a scripted
 * loopback listener, and readGate against the guest's own deadman::Gate. The scripted Gate serves
 * a single connection from its own thread and remembers the peer's address, while Probe collects
 * log lines, so a case can check the verdict, the log text and the address dialled from. The last
 * test uses no handwritten reply and so fails if the two ends stop agreeing on the line format.
 */
#include "agent/host/machine/gate_probe.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/guestagent/deadman/gate.h"
#include "testing/free_port.h"

namespace pelmor::host::internal {
namespace {

using namespace std::chrono_literals;

TEST(ParseGateTest, Verdicts) {
  struct Case {
    std::string line;
    std::optional<GateVerdict> want;
  };
  // The verdict for a fresh "no"; the fields are reached, fresh, allowed. The age cases sit on
  // both sides of the limit: 300 is still fresh, 301 is not.
  const GateVerdict kHeld{true, true, false};
  for (const Case& c : std::vector<Case>{
           {"pelmor-gate/1 allowed=0 age=12\n", kHeld},
           {"pelmor-gate/1 allowed=1 age=400", GateVerdict{true, false, true}},
           {"pelmor-gate/1 allowed=0 age=300", kHeld},
           {"pelmor-gate/1 allowed=0 age=301", GateVerdict{true, false, false}},
           {"pelmor-gate/1 allowed=? age=?", GateVerdict{true, false, false}},
           {"pelmor-gate/1 allowed=0", GateVerdict{true, false, false}},
           {"pelmor-gate/1 allowed=0 age=-5", kHeld},
           {"pelmor-gate/1 allowed=0 age=+5", kHeld},
           {"  pelmor-gate/1\tallowed=1   age=3  ", GateVerdict{true, true, true}},
           // Later words win; odd words and keys are ignored; "allowed" takes one character.
           {"pelmor-gate/1 allowed=1 age=3 allowed=0 age=900 age=4", kHeld},
           {"pelmor-gate/1 allowed=10 age=3 noise x=y", GateVerdict{true, false, false}},
           {"pelmor-gate/1 allowed=0 age=99999999999999999999", GateVerdict{true, false, false}},
           {"pelmor-gate/1 allowed=0 age=1.5", GateVerdict{true, false, false}},
           {"pelmor-gate/1 allowed=0 age==4", GateVerdict{true, false, false}},
           {"pelmor-gate/1", GateVerdict{true, false, false}},
           {"pelmor-gate/2 allowed=0 age=1", std::nullopt},
           {"PELMOR-GATE/1 allowed=0 age=1", std::nullopt},
           {"", std::nullopt},
           {"   ", std::nullopt},
       }) {
    // Names the reply in a failure message, since the cases share one expectation line.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseGate(c.line), c.want);
  }
}

// A loopback listener that answers each connection with `reply` (sent as is) and closes it, or
// keeps it open without a word when `silent`.
class Gate {
 public:
  explicit Gate(std::string reply, bool silent = false) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back
    // for address_. Listening starts before the thread does, so a probe can connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::jthread([this, silent] {
      int conn = accept(fd_, nullptr, nullptr);
      // Accept fails when the destructor shuts the listener down before anyone has connected;
      // returning lets the join finish.
      if (conn < 0) return;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &plen);
      {
        // The peer is recorded before the reply is sent, so a test that has received its reply
        // finds peer_ip() filled in.
        std::lock_guard lock(mu_);
        peer_ip_ = inet_ntoa(peer.sin_addr);
      }
      if (silent) {
        // The read blocks because the prober sends nothing, and returns once the prober closes its
        // end, which keeps the connection open for as long as the probe waits.
        char c;
        (void)read(conn, &c, 1);  // until the prober hangs up
      } else {
        (void)write(conn, reply_.data(), reply_.size());
      }
      close(conn);
    });
  }
  ~Gate() {
    // On Linux, closing a listening socket does not wake a thread blocked in accept, but shutdown
    // does. Without it the join that follows could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  const std::string& address() const { return address_; }
  std::string peer_ip() {
    std::lock_guard lock(mu_);
    return peer_ip_;
  }

 private:
  int fd_;
  std::string reply_;
  std::string address_;
  std::mutex mu_;
  std::string peer_ip_;
  // Declared last so that it is destroyed, and thereby joined, first: the thread uses the reply,
  // the mutex and the peer address until it ends.
  std::jthread thread_;
};

struct Probe {
  std::vector<std::string> lines;
  // The callback holds this object's address, so a Probe has to stay where it was built. Each line
  // is copied because the view may not outlive the call.
  base::Logf log{[this](std::string_view line) { lines.emplace_back(line); }};
};

// Replies that must parse without a word in the log. "more" after the first newline is ignored, a
// "\r" is dropped before a newline as well as at the end of the stream, and a line cut off by the
// close still counts.
TEST(ReadGateTest, ReadsTheGateLine) {
  struct Case {
    std::string reply;
    GateVerdict want;
  };
  for (const Case& c : std::vector<Case>{
           {"pelmor-gate/1 allowed=0 age=12\n", GateVerdict{true, true, false}},
           {"pelmor-gate/1 allowed=1 age=2\r\nmore\n", GateVerdict{true, true, true}},
           {"pelmor-gate/1 allowed=? age=?\n", GateVerdict{true, false, false}},
           {"pelmor-gate/1 allowed=0 age=1", GateVerdict{true, true, false}},  // no newline
           {"pelmor-gate/1 allowed=1 age=3\r", GateVerdict{true, true, true}},
       }) {
    SCOPED_TRACE(c.reply);
    Gate gate(c.reply);
    Probe probe;
    EXPECT_EQ(readGate(base::Context::Background(), gate.address(), "127.0.0.1", probe.log),
              c.want);
    EXPECT_TRUE(probe.lines.empty());
    // Shows that the local address given to readGate was really the one dialled from.
    EXPECT_EQ(gate.peer_ip(), "127.0.0.1");
  }
}

TEST(ReadGateTest, EveryProblemLogsOnceAndProceeds) {
  struct Case {
    std::string reply;
    bool silent;
    std::string want_log;
  };
  // The newline comes after 5014 bytes, beyond the 4096 that ReadLine accepts, so reading stops
  // with an error before the words are looked at.
  std::string too_long = "pelmor-gate/1 " + std::string(5000, 'x') + "\n";
  for (const Case& c : std::vector<Case>{
           {"pelmor-gate/2 allowed=0 age=1\n", false,
            "guest-recovery: gate ADDR answered \"pelmor-gate/2 allowed=0 age=1\", which is not a "
            "gate reply -- proceeding without it"},
           {"", false, "guest-recovery: gate ADDR gave no answer (<nil>) -- proceeding without it"},
           {too_long, false,
            "guest-recovery: gate ADDR gave no answer (bufio.Scanner: token too long) -- "
            "proceeding without it"},
           {"", true,
            "guest-recovery: gate ADDR gave no answer (read tcp ADDR: i/o timeout) -- proceeding "
            "without it"},
       }) {
    Gate gate(c.reply, c.silent);
    Probe probe;
    // A 300 ms parent deadline undercuts readGate's own five seconds, so the silent case ends
    // quickly. It ends by deadline and not by cancel, hence "i/o timeout" in the expected log.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    EXPECT_EQ(readGate(ctx, gate.address(), "", probe.log), GateVerdict{});
    cancel();
    std::string want = c.want_log;
    // Each pass searches from the start again; the loop ends because the address put in contains
    // no "ADDR".
    for (size_t at; (at = want.find("ADDR")) != std::string::npos;) {
      want.replace(at, 4, gate.address());
    }
    // A fatal check, since the next line indexes the first element.
    ASSERT_EQ(probe.lines.size(), 1u);
    EXPECT_EQ(probe.lines[0], want);
  }
}

TEST(ReadGateTest, AnUnreachableGateProceeds) {
  // A port that was just free: nobody listens there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Probe probe;
  // The local address is deliberately no IP. The expected text is that of a refused connection,
  // which shows that the dial went ahead without it and did not fail on it.
  EXPECT_EQ(readGate(base::Context::Background(), address, "not an ip", probe.log), GateVerdict{});
  ASSERT_EQ(probe.lines.size(), 1u);
  EXPECT_EQ(probe.lines[0], "guest-recovery: gate " + address + " unreachable (dial tcp " +
                                address +
                                ": connect: connection refused) -- proceeding without it");
}

}  // namespace
}  // namespace pelmor::host::internal

namespace pelmor::host::internal {
namespace {

// The guest's own gate, served on loopback, read by the probe: what each reads of the other.
TEST(GateProbeTest, ReadsTheDeadmansGateOverTcp) {
  deadman::Gate gate;
  base::Time now = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  // The gate reads the time from this variable, so the test can age a decision without waiting.
  gate.Now = [&now] { return now; };
  base::Result<int> port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  const std::string address = fmt::format("127.0.0.1:{}", *port);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status served;
  // The context is copied into the thread, but served is written by reference and may be read only
  // after the join.
  std::thread server([&, c = ctx] { served = gate.Serve(c, address); });

  auto read = [&] {
    // The listener may not be up at once: ask until it answers, within a deadline.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    GateVerdict verdict;
    while (std::chrono::steady_clock::now() < deadline) {
      // Early attempts may be refused, so they get an empty logger. The loop stops on reached and
      // not on fresh, because the first answer expected here is a valid line with no decision in
      // it.
      verdict = readGate(base::Context::Background(), address, "", base::Logf());
      if (verdict.reached) break;
      std::this_thread::sleep_for(20ms);
    }
    return verdict;
  };
  EXPECT_EQ(read(), (GateVerdict{true, false, false}));  // unknown: no verdict
  gate.Publish(true, {});
  EXPECT_EQ(read(), (GateVerdict{true, true, true}));
  gate.Publish(false, {});
  // One second past the 300 s limit, the smallest whole-second step that makes the decision stale.
  now += 301s;
  EXPECT_EQ(read(), (GateVerdict{true, false, false}));  // stale "no" holds nothing back
  cancel();
  server.join();
  // A server stopped by its context reports that as an error, so a false status is the expected
  // end.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "context canceled");
}

}  // namespace
}  // namespace pelmor::host::internal
