/*
 * Checks the Windows side of connections and listeners over loopback TCP, with one last test on
 * Unix sockets. Pair supplies two connected ends, and a 64 MiB write to an end that nobody reads
 * serves as the blocked write. Cancellation and Close are tested on calls running in std::async: a
 * 50 ms wait has to time out first, to show that the call is blocked, and the wake-up then has 2 s
 * to take effect. The expected error texts are in the POSIX wording, whatever Winsock calls the
 * failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "base/connection.h"
#include "base/listener.h"
#include "base/win32.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

// Two ends of one TCP connection over loopback.
std::pair<Connection, Connection> Pair() {
  // Winsock has no socketpair, so the pair comes from a listener that lives only until this
  // function returns; both connections outlast it.
  Result<Listener> listener = Listener::ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().message();
  auto accepted =
      std::async(std::launch::async, [&] { return listener->Accept(Context::Background()); });
  Result<Connection> dialled = DialTcp(Context::Background(), listener->Address());
  EXPECT_TRUE(dialled) << dialled.error().message();
  Result<Connection> server = accepted.get();
  EXPECT_TRUE(server) << server.error().message();
  return {std::move(*dialled), std::move(*server)};
}

std::string ReadAll(Connection& c) {
  std::string out;
  char buffer[256];
  for (;;) {
    Result<size_t> n = c.Read(Context::Background(), buffer);
    // A failed read ends the loop as well, so the caller sees it only as missing text. The other
    // end has to stop writing first, or this waits for good.
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// More than loopback's buffers on both ends hold: a write of it blocks until the peer reads.
const std::string kMoreThanBuffers(64 << 20, 'x');

TEST(ConnectionWindowsTest, CarriesBytesBothWaysAndReportsTheEnd) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a.WriteAll(Context::Background(), "hello"));
  char buffer[16];
  EXPECT_EQ(b.Read(Context::Background(), buffer).value_or(0), 5u);
  ASSERT_TRUE(b.WriteAll(Context::Background(), "back"));
  b.CloseWrite();
  EXPECT_EQ(ReadAll(a), "back");
}

TEST(ConnectionWindowsTest, CancellationWakesABlockedReadAndWriteAtOnce) {
  // One pair serves both passes, so the write pass also shows that a cancelled read leaves the
  // connection usable.
  auto [a, b] = Pair();
  for (bool write : {false, true}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto blocked = std::async(std::launch::async, [&, &a = a, ctx = ctx] {
      if (write) return a.WriteAll(ctx, kMoreThanBuffers);
      char buffer[16];
      Result<size_t> read = a.Read(ctx, buffer);
      return read ? Status() : Fail(read.error());
    });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    auto start = std::chrono::steady_clock::now();
    cancel();
    ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    Status got = blocked.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrCanceled)) << got.error().message();
  }
}

TEST(ConnectionWindowsTest, TheConnectionsOwnDeadlineIsAnIoTimeout) {
  auto [a, b] = Pair();
  a.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char buffer[4];
  Result<size_t> got = a.Read(Context::Background(), buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + a.name() + ": i/o timeout");
  EXPECT_TRUE(got.error().Is(kErrTimeout));
  EXPECT_TRUE(got.error().Is(kErrDeadlineExceeded));

  // The read deadline is still set and already past; the write has to run by its own 50 ms, and
  // with b not reading it cannot finish before them.
  a.SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  Status write = a.WriteAll(Context::Background(), kMoreThanBuffers);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "write " + a.name() + ": i/o timeout");
}

TEST(ConnectionWindowsTest, CloseWakesEveryWaiterBeforeTheSocketGoes) {
  auto [a, b] = Pair();
  // Both lambdas refer to `a`. The futures are destroyed before it and wait for their threads, so
  // a failed ASSERT leaves no call running on a destroyed connection.
  auto reader = std::async(std::launch::async, [&, &a = a] {
    char buffer[16];
    return a.Read(Context::Background(), buffer);
  });
  // Blocks alongside the reader, so one Close has two waiters to wake, one in each direction.
  auto writer = std::async(std::launch::async, [&, &a = a] {
    return a.WriteAll(Context::Background(), kMoreThanBuffers);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  a.Close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  Result<size_t> read = reader.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().ends_with(": use of closed network connection"))
      << read.error().message();
  EXPECT_TRUE(read.error().Is(kErrClosed));
  EXPECT_TRUE(writer.get().error().Is(kErrClosed));
  EXPECT_FALSE(a.valid());
  EXPECT_FALSE(a.WriteAll(Context::Background(), "x"));
}

TEST(ConnectionWindowsTest, AcceptEndsWithTheContextOrTheListenersClose) {
  Result<Listener> listener = Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return listener->Accept(ctx); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    cancel();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    Result<Connection> got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrCanceled));
  }
  // Accept works again after the cancelled one: the context ended that call and not the listener.
  auto waiting =
      std::async(std::launch::async, [&] { return listener->Accept(Context::Background()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  listener->Close();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  Result<Connection> got = waiting.get();
  ASSERT_FALSE(got);
  // Address() still answers after Close, and with the port the system chose.
  EXPECT_EQ(got.error().message(),
            "accept tcp " + listener->Address() + ": use of closed network connection");
}

TEST(ConnectionWindowsTest, DialFailuresReadAsOnLinux) {
  Result<Listener> tcp = Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp) << tcp.error().message();
  // Read before Close, so the dial goes to a port that was just in use and has no listener any
  // more.
  std::string address = tcp->Address();
  tcp->Close();
  Result<Connection> refused = DialTcp(Context::Background(), address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + address + ": connect: connection refused");

  Result<Connection> no_port = DialTcp(Context::Background(), "127.0.0.1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(),
            "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // Nothing listens at this address either, so kErrCanceled has to come ahead of the refusal.
  EXPECT_TRUE(DialTcp(done, address).error().Is(kErrCanceled));
}

TEST(ConnectionWindowsTest, TakenPortIsAnErrorOfItsOwn) {
  Result<Listener> first = Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  // `first` still holds the port. SO_REUSEADDR on Windows could let this second bind succeed, so a
  // listener that set it would fail here.
  Result<Listener> second = Listener::ListenTcp(first->Address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp " + first->Address() + ": bind: address already in use");
}

// AF_UNIX: Windows 10 1803 and later; Wine 8 has no AF_UNIX sockets (README, Windows section).
TEST(ConnectionWindowsOnlyTest, UnixListenerAcceptsAndTheFileGoesWithIt) {
  testing::TempDir dir;
  std::string path = dir.Path("s.sock");
  Result<Listener> listener = Listener::ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().message();
  auto accepted =
      std::async(std::launch::async, [&] { return listener->Accept(Context::Background()); });
  Result<Connection> dialled = DialUnix(Context::Background(), path);
  ASSERT_TRUE(dialled) << dialled.error().message();
  Result<Connection> server = accepted.get();
  ASSERT_TRUE(server);
  // Both ends are in this process, so the peer is the process itself; a failed query falls back to
  // pid 0 and does not match.
  EXPECT_EQ(server->PeerCredentials().value_or(Connection::Peer{}).pid,
            static_cast<int32_t>(::GetCurrentProcessId()));
  ASSERT_TRUE(dialled->WriteAll(Context::Background(), "ping"));
  dialled->CloseWrite();
  EXPECT_EQ(ReadAll(*server), "ping");
  listener->Close();
  *listener = Listener();
  Result<Connection> missing = DialUnix(Context::Background(), path);
  ASSERT_FALSE(missing);
  // A socket file left behind would give a refused connection instead, so this error shows that
  // the path itself is gone.
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().message();
}

}  // namespace
}  // namespace pelmor::base
