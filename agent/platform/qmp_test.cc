/*
 * Tests the QMP client against a fake monitor that listens on a real Unix socket in a temporary
 * folder. FakeMonitor accepts connections on its own thread and hands each one, as a Peer, to a
 * serve function, which is either written in the test or built by scripted from a list of replies.
 * Lines noted by that function reach Seen only after it has returned, so tests call Close, which
 * joins the thread, before they compare. Guest methods run against the same fake, and WaitStopped
 * against a fake unit runner.
 */
#include "agent/platform/qmp.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "agent/platform/guest.h"
#include "base/connection.h"
#include "base/listener.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

// The client checks only that "QMP" is present, so the version in here does not influence the
// tests.
constexpr std::string_view kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}})";

// One end of a connection the fake monitor accepted.
class Peer {
 public:
  explicit Peer(base::Connection conn) : conn_(std::move(conn)) {}
  // Ends with a carriage return and line feed, as QEMU does, so the client's stripping is
  // exercised as well. The text may itself contain line ends and then carries several messages in
  // one write.
  void Send(std::string_view line) {
    // A client that hung up is no reason to stop the test.
    (void)conn_.WriteAll(base::Context::Background(), std::string(line) + "\r\n");
  }
  // The next line the client sent, or "" at its end.
  std::string Read() {
    // Like the client's reader, it keeps whatever follows the line end for the next call.
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char buf[1024];
      base::Result<size_t> n = conn_.Read(base::Context::Background(), buf);
      // A failed read and a closed connection look the same to the serve functions: an empty
      // string, meaning the client is gone.
      if (!n || *n == 0) return {};
      buffer_.append(buf, *n);
    }
  }
  // The greeting and the capabilities handshake.
  void Handshake() {
    // Mirrors the order dialQMP expects. The client's qmp_capabilities line is read and dropped,
    // so it does not show up in Seen.
    Send(kGreeting);
    Read();
    Send(R"({"return": {}})");
  }

 private:
  base::Connection conn_;
  std::string buffer_;
};

// A QMP server on a Unix socket that serves each connection with `serve`, recording what the
// client sent.
class FakeMonitor {
 public:
  using Serve = std::function<void(Peer&, std::vector<std::string>& seen)>;
  FakeMonitor(const std::string& path, Serve serve) : serve_(std::move(serve)) {
    // The socket listens before the constructor returns, so a test can dial at once without
    // waiting for the thread.
    base::Result<base::Listener> listener = base::Listener::ListenUnix(path);
    EXPECT_TRUE(listener) << listener.error().message();
    if (listener) listener_ = std::move(*listener);
    // Serves one connection at a time. A further client can connect but gets no greeting until the
    // current serve function has returned.
    thread_ = std::jthread([this] {
      while (true) {
        base::Result<base::Connection> conn = listener_.Accept(base::Context::Background());
        // Close makes Accept fail, and that is how the loop ends.
        if (!conn) return;
        Peer peer(std::move(*conn));
        std::vector<std::string> seen;
        serve_(peer, seen);
        // The lock is taken only after serving, so Seen never waits for a slow client, but it also
        // shows nothing of a connection still open.
        std::lock_guard lock(mutex_);
        for (auto& s : seen) seen_.push_back(s);
        ++connections_;
      }
    });
  }
  ~FakeMonitor() { Close(); }
  // Stops serving and removes the socket.
  void Close() {
    // Tests call Close themselves and the destructor calls it again; the second call finds no
    // running thread and returns.
    if (!thread_.joinable()) return;
    // Closing first releases a thread waiting in Accept, without which the join would hang. The
    // listener is replaced only after the join, because the thread uses it until then.
    listener_.Close();
    thread_.join();
    listener_ = base::Listener();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Serve serve_;
  base::Listener listener_;
  std::jthread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  int connections_ = 0;
};

// Serves the handshake, then answers each command from `replies` in turn.
FakeMonitor::Serve scripted(std::vector<std::string> replies) {
  // The list is captured by value and walked from its start for each connection, so a client that
  // dials again gets the first reply again.
  return [replies](Peer& peer, std::vector<std::string>& seen) {
    peer.Handshake();
    for (const std::string& reply : replies) {
      std::string line = peer.Read();
      // A reachability probe hangs up without a command and ends here, leaving no entry.
      if (line.empty()) return;
      seen.push_back(line);
      peer.Send(reply);
    }
    // Waits for the client to hang up, so the connection does not close under a client that is
    // still using it.
    peer.Read();
  };
}

TEST(QMP, EventsBetweenCommandAndReplyAreSkipped) {
  testing::TempDir dir;
  // A single reply made of three lines: two events, then the answer. They go out in one write, so
  // the client also has to keep what it received beyond the first line.
  FakeMonitor monitor(dir.Path("qmp.sock"), scripted({
                                                R"({"event": "NIC_RX_FILTER_CHANGED", "data": {}}
{"event": "RESUME", "timestamp": {"seconds": 1}}
{"return": {}})"}));
  auto reply = internal::qmpExecute(base::Context::Background(), dir.Path("qmp.sock"), "cont");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "{}");
  monitor.Close();
  EXPECT_EQ(monitor.Seen(), std::vector<std::string>{R"({"execute":"cont"})"});
}

TEST(QMP, FirstMessageMustBeAGreeting) {
  testing::TempDir dir;
  FakeMonitor monitor(dir.Path("qmp.sock"), [](Peer& peer, std::vector<std::string>&) {
    peer.Send(R"({"return": {}})");
    // Holds the connection open, so the failure comes from the wrong first message and not from a
    // closed socket.
    peer.Read();
  });
  auto conn = internal::dialQMP(base::Context::Background(), dir.Path("qmp.sock"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "platform: QMP: first message was not a greeting");
}

TEST(QMP, ErrorRepliesKeepClassAndDescription) {
  testing::TempDir dir;
  FakeMonitor monitor(dir.Path("qmp.sock"),
                      scripted({R"({"error": {"class": "GenericError", "desc": "no such device"}})",
                                R"({"neither": 1})"}));
  auto conn = internal::dialQMP(base::Context::Background(), dir.Path("qmp.sock"));
  ASSERT_TRUE(conn);
  auto r = (*conn)->execute("block_resize", R"({"device":"x","size":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "platform: QMP block_resize: GenericError: no such device");
  // Runs on the same connection as the failed command: an error reply leaves it usable. A message
  // with neither "return" nor "error" is reported as unrecognised.
  auto odd = (*conn)->execute("query-status");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "platform: QMP query-status: unrecognised reply");
}

TEST(QMP, ALineWithoutEndIsCutOffAtTheCap) {
  testing::TempDir dir;
  std::string path = dir.Path("qmp.sock");
  FakeMonitor monitor(path, [](Peer& peer, std::vector<std::string>&) {
    // The read that crosses the cap adds at most 4096 bytes. With 4096 extra spaces it cannot
    // reach the line end after the greeting, so the cap is sure to apply.
    peer.Send(std::string(internal::kQMPMaxLine + 4096, ' ') + kGreeting.data());
  });
  auto conn = internal::dialQMP(base::Context::Background(), path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), fmt::format("platform: QMP greeting: line longer than {} bytes",
                                                internal::kQMPMaxLine));
}

TEST(QMP, NoSocketAndNoListener) {
  // An empty path is refused before any dial; a path without a socket fails in the connect call,
  // and its message shows each layer's prefix.
  auto none = internal::dialQMP(base::Context::Background(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "platform: no QMP socket configured for this guest");
  testing::TempDir dir;
  auto absent = internal::dialQMP(base::Context::Background(), dir.Path("none.sock"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "platform: dial QMP " + dir.Path("none.sock") +
                                          ": dial unix " + dir.Path("none.sock") +
                                          ": connect: no such file or directory");
  // Nothing listens: nothing runs, so the power-off succeeds at once.
  EXPECT_TRUE(
      ShutdownVM(base::Context::Background(), dir.Path("none.sock"), std::chrono::seconds(5)));
}

// A guest that has not begun watching its button when it is first pressed hears a later press.
TEST(QMP, ThePowerButtonIsPressedAgainUntilTheGraceEnds) {
  testing::TempDir dir;
  FakeMonitor monitor(dir.Path("qmp.sock"), scripted({R"({"return": {}})"}));
  // Looks come every 200 ms, so with a 300 ms interval presses fall at about 0, 400, 800 and 1200
  // ms, and the look near 1600 ms finds the grace over.
  auto s = internal::shutdownVM(base::Context::Background(), dir.Path("qmp.sock"),
                                std::chrono::milliseconds(1500), std::chrono::milliseconds(300));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform: guest at " + dir.Path("qmp.sock") +
                                     " still running 1.5s after the power button");
  monitor.Close();
  const std::vector<std::string> seen = monitor.Seen();
  // About four presses are expected; the range leaves room for a slow or uneven machine.
  EXPECT_GE(seen.size(), 3u);
  EXPECT_LE(seen.size(), 6u);
  // The probes between presses connect too but send no command, so only presses are recorded.
  for (const std::string& line : seen) EXPECT_EQ(line, R"({"execute":"system_powerdown"})");
}

TEST(QMP, SetUpIsBoundedButCommandsRunToTheCallersDeadline) {
  testing::TempDir dir;
  // A monitor whose greeting never comes fails within the set-up bound, not the caller's.
  FakeMonitor silent(dir.Path("silent.sock"),
                     [](Peer& peer, std::vector<std::string>&) { peer.Read(); });
  // At 400 ms this context ends well before the 10 seconds of kQMPTimeout, so it is what stops the
  // wait for the greeting.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(400));
  auto start = std::chrono::steady_clock::now();
  auto conn = internal::dialQMP(ctx, dir.Path("silent.sock"));
  ASSERT_FALSE(conn);
  // Far above 400 ms to allow for a busy machine, yet far below kQMPTimeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  cancel();
  silent.Close();

  // A reply that takes longer than the set-up bound still arrives within the caller's deadline.
  FakeMonitor slow(dir.Path("slow.sock"), [](Peer& peer, std::vector<std::string>&) {
    peer.Handshake();
    peer.Read();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.Send(R"({"return": {"status": "running", "running": true}})");
    peer.Read();
  });
  auto [long_ctx, long_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto reply = internal::qmpExecute(long_ctx, dir.Path("slow.sock"), "query-status");
  long_cancel();
  ASSERT_TRUE(reply) << reply.error().message();
  // The members come back sorted, not in the order sent, because execute encodes the parsed value
  // again.
  EXPECT_EQ(*reply, R"({"running":true,"status":"running"})");
}

TEST(QMP, CancellationEndsAWaitingRead) {
  testing::TempDir dir;
  FakeMonitor monitor(dir.Path("qmp.sock"), [](Peer& peer, std::vector<std::string>&) {
    peer.Handshake();
    // The first read takes the command and the second blocks without a reply until the client
    // hangs up, so only the cancellation can end the call early.
    peer.Read();
    peer.Read();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Declared after the context, so it is joined before the cancel function it refers to is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r = internal::qmpExecute(ctx, dir.Path("qmp.sock"), "query-status");
  ASSERT_FALSE(r);
  // The "read" part shows that the command had been written and the wait for the reply was
  // interrupted.
  EXPECT_EQ(r.error().message(), "platform: QMP query-status: read: context canceled");
}

TEST(NextMemoryID, FillsGaps) {
  EXPECT_EQ(*internal::nextMemoryID("[]"), 0);
  EXPECT_EQ(*internal::nextMemoryID(R"([{"id":"pelmor-mem0"},{"id":"pelmor-mem2"}])"), 1);
  // "ram0" lacks the prefix and takes no number, so after 0 and 1 the answer is 2.
  EXPECT_EQ(*internal::nextMemoryID(
                R"([{"id":"pelmor-mem0"},{"id":"pelmor-mem1"},{"id":"ram0","size":5}])"),
            2);
  // Valid JSON, but an object where a list is needed.
  EXPECT_FALSE(internal::nextMemoryID("{}"));
}

TEST(GuestQMP, AddMemoryDeletesTheBackendWhenTheDimmFails) {
  testing::TempDir dir;
  // The four replies answer query-memdev, object-add, device_add and object-del in turn. Numbers 0
  // and 1 are taken, so backend and DIMM both get 2.
  FakeMonitor monitor(
      dir.Path("qmp.sock"),
      scripted({R"({"return": [{"id": "pelmor-mem0"}, {"id": "pelmor-mem1"}, {"id": "other"}]})",
                R"({"return": {}})",
                R"({"error": {"class": "GenericError", "desc": "no free slot"}})",
                R"({"return": {}})"}));
  // AddMemory uses only the socket, so the guest needs no unit runner here.
  Guest g("/c", dir.Path("qmp.sock"), "u", nullptr);
  auto s = g.AddMemory(base::Context::Background());
  ASSERT_FALSE(s);
  // The failed device_add is what the caller sees, even though the removal after it succeeded.
  EXPECT_EQ(s.error().message(),
            "platform: add memory: platform: QMP device_add: GenericError: no free slot");
  monitor.Close();
  // Pins the exact lines and their order. The size is 512 * 1024 * 1024 = 536870912 bytes, and the
  // last line proves that the new backend is removed.
  EXPECT_EQ(
      monitor.Seen(),
      (std::vector<std::string>{
          R"({"execute":"query-memdev"})",
          R"({"arguments":{"id":"pelmor-mem2","qom-type":"memory-backend-ram","size":536870912},"execute":"object-add"})",
          R"({"arguments":{"driver":"pc-dimm","id":"pelmor-dimm2","memdev":"pelmor-mem2"},"execute":"device_add"})",
          R"({"arguments":{"id":"pelmor-mem2"},"execute":"object-del"})"}));
}

TEST(GuestQMP, MemoryMB) {
  testing::TempDir dir;
  FakeMonitor monitor(
      dir.Path("qmp.sock"),
      scripted({R"({"return": {"base-memory": 2147483648, "plugged-memory": 1073741824}})"}));
  Guest g("/c", dir.Path("qmp.sock"), "u", nullptr);
  // 2 GiB at start plus 1 GiB plugged in is 3 * 1024 = 3072.
  EXPECT_EQ(*g.MemoryMB(base::Context::Background()), 3072);
  // The next monitor binds the same path, so this one has to release it first.
  monitor.Close();
  // The reply is well formed, but a base of zero is refused, and the error quotes the reply.
  // Leaving out plugged-memory is not the cause, as that counts as zero.
  FakeMonitor zero(dir.Path("qmp.sock"), scripted({R"({"return": {"base-memory": 0}})"}));
  auto bad = g.MemoryMB(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(platform: query-memory-size-summary: "{\"base-memory\":0}")");
}

TEST(GuestQMP, AcceleratorFallsBackToQueryKvm) {
  testing::TempDir dir;
  // Also proves that both commands share a connection: after a second dial the script would start
  // over and answer query-kvm with CommandNotFound.
  FakeMonitor monitor(
      dir.Path("qmp.sock"),
      scripted(
          {R"({"error": {"class": "CommandNotFound", "desc": "The command query-accelerators has not been found"}})",
           R"({"return": {"enabled": false, "present": true}})"}));
  Guest g("/c", dir.Path("qmp.sock"), "u", nullptr);
  EXPECT_EQ(*g.Accelerator(base::Context::Background()), "tcg");
  monitor.Close();
  // A QEMU that knows the newer command has its answer passed on unchanged, even when it is
  // neither "kvm" nor "tcg".
  FakeMonitor newer(dir.Path("qmp.sock"), scripted({R"({"return": {"enabled": "whpx"}})"}));
  EXPECT_EQ(*g.Accelerator(base::Context::Background()), "whpx");
}

TEST(GuestQMP, LinksAndAnnounceNeedAMonitor) {
  // With an empty socket path the link and announce calls fail with messages of their own, while
  // Accelerator passes on the one from dialQMP.
  Guest g("/c", "", "u", nullptr);
  auto link = g.SetSystemLink(base::Context::Background(), false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "platform: no guest monitor to set the link on");
  EXPECT_EQ(g.AnnounceSelf(base::Context::Background()).error().message(),
            "platform: no guest monitor to announce through");
  EXPECT_EQ(g.Accelerator(base::Context::Background()).error().message(),
            "platform: no QMP socket configured for this guest");

  testing::TempDir dir;
  FakeMonitor monitor(dir.Path("qmp.sock"), scripted({R"({"return": {}})"}));
  Guest live("/c", dir.Path("qmp.sock"), "u", nullptr);
  ASSERT_TRUE(live.SetServiceLink(base::Context::Background(), false));
  monitor.Close();
  // The service link goes out as net2, and "up" as a JSON boolean.
  EXPECT_EQ(
      monitor.Seen(),
      std::vector<std::string>{R"({"arguments":{"name":"net2","up":false},"execute":"set_link"})"});
}

TEST(GuestQMP, WaitStoppedNamesTheUnitState) {
  testing::FakeUnitRunner units;
  // One process makes the fake report the unit as active, which is the state quoted in the error.
  units.SetProcesses("g", 1);
  Guest g("/c", "/q", "g", &units);
  // With looks at about 0, 200 and 400 ms, the third is the first one past the 300 ms grace and
  // gives up.
  auto s = g.WaitStopped(base::Context::Background(), std::chrono::milliseconds(300));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "platform: guest g still running 300ms after being asked to stop (unit is \"active\")");
  units.SetProcesses("g", 0);
  // With no process left the first look already finds the unit stopped, so the grace is not used.
  EXPECT_TRUE(g.WaitStopped(base::Context::Background(), std::chrono::milliseconds(300)));
}

TEST(DebugConsole, PathAndCommands) {
  EXPECT_EQ(DebugConsolePath("/run/pelmor/qmp.sock"), "/run/pelmor/console.sock");
  testing::TempDir dir;
  // Arm and disarm each dial anew, so this runs twice and handles one command each time.
  FakeMonitor monitor(dir.Path("qmp.sock"), [](Peer& peer, std::vector<std::string>& seen) {
    peer.Handshake();
    seen.push_back(peer.Read());
    peer.Send(R"({"return": {}})");
    peer.Read();
  });
  ASSERT_TRUE(DebugArm(base::Context::Background(), dir.Path("qmp.sock"), "/run/c.sock"));
  ASSERT_TRUE(DebugDisarm(base::Context::Background(), dir.Path("qmp.sock")));
  monitor.Close();
  // The entries follow the order of the connections. Comparing the full text also pins the nesting
  // of the socket address and the empty "data" of the null backend.
  EXPECT_EQ(
      monitor.Seen(),
      (std::vector<std::string>{
          R"({"arguments":{"backend":{"data":{"addr":{"data":{"path":"/run/c.sock"},"type":"unix"},"server":true,"wait":false},"type":"socket"},"id":"serial1"},"execute":"chardev-change"})",
          R"({"arguments":{"backend":{"data":{},"type":"null"},"id":"serial1"},"execute":"chardev-change"})"}));
}

}  // namespace
}  // namespace pelmor::platform
