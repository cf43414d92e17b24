/*
 * Exercises connections and listeners on real descriptors: socket pairs, a pipe, Unix sockets in a
 * temporary directory and TCP over loopback. The tests that wake a blocked call share one pattern:
 * the call runs in std::async, a 50 ms wait that times out shows it is blocked, then a cancel or
 * Close has to make it return within 2 s. Each test builds its own connections, so none depends on
 * another's order. Where one thread both sends and reads to the end, the sender has to close its
 * side first, or the reading would never finish.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/connection.h"
#include "base/listener.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

// A connected pair of Unix stream sockets.
std::pair<Connection, Connection> Pair() {
  int fds[2];
  // EXPECT and not ASSERT: gtest's ASSERT macros return void and so cannot stand in a function
  // with a result.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Connection(UniqueFd(fds[0]), "unix a"), Connection(UniqueFd(fds[1]), "unix b")};
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string ReadAll(Connection& c) {
  std::string out;
  char buffer[4096];
  for (;;) {
    Result<size_t> n = c.Read(Context::Background(), buffer);
    // An error ends the loop just as the end of the stream does, so a broken read shows only as
    // missing text.
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// Fills the socket's send buffer (and the peer's receive buffer) so that the next write blocks.
void Fill(Connection& c) {
  std::string chunk(1 << 16, 'x');
  // One 100 ms limit covers the whole loop, not each chunk. The write that finds the buffers full
  // waits until it runs out, which ends the loop; the limit is the context's, so the connection
  // itself keeps no deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  while (c.WriteAll(ctx, chunk)) {
  }
}

TEST(ConnectionTest, CarriesBytesBothWaysAndReportsTheEnd) {
  auto [a, b] = Pair();
  ASSERT_TRUE(a.WriteAll(Context::Background(), "hello"));
  a.CloseWrite();
  EXPECT_EQ(ReadAll(b), "hello");
  ASSERT_TRUE(b.WriteAll(Context::Background(), "back"));
  b.Close();
  EXPECT_EQ(ReadAll(a), "back");
}

TEST(ConnectionTest, CancellationWakesABlockedReadAndWriteAtOnce) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto [a, b] = Pair();
    if (write) Fill(a);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Declared after the connections and the context, so that if an ASSERT leaves early, the
    // future's destructor waits for the thread while they still exist.
    auto blocked = std::async(std::launch::async, [&, &a = a] {
      if (write) return a.WriteAll(ctx, "more");
      char buffer[16];
      Result<size_t> n = a.Read(ctx, buffer);
      return n ? Status{} : Status(Fail(n.error()));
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

TEST(ConnectionTest, AWriteToAPeerThatStopsReadingEndsAtTheDeadline) {
  // b never reads but has to stay open: without it the write would fail with a broken pipe instead
  // of waiting.
  auto [a, b] = Pair();
  Fill(a);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  size_t written = 99;
  Status got = a.WriteAll(ctx, std::string(1 << 20, 'y'), &written);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrDeadlineExceeded)) << got.error().message();
  EXPECT_LT(written, size_t{1} << 20);
}

TEST(ConnectionTest, TheConnectionsOwnDeadlineIsAnIoTimeout) {
  auto [a, b] = Pair();
  a.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char buffer[8];
  Result<size_t> got = a.Read(Context::Background(), buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read unix a: i/o timeout");
  EXPECT_TRUE(got.error().Is(kErrTimeout));
  EXPECT_TRUE(got.error().Is(kErrDeadlineExceeded));
  // Cleared, the read waits for the bytes again.
  a.SetDeadline(SteadyTime::max());
  ASSERT_TRUE(b.WriteAll(Context::Background(), "z"));
  EXPECT_EQ(a.Read(Context::Background(), buffer).value_or(0), 1u);
}

// A pipe stands for the guest's virtio port: shutdown() does nothing on it, so Close must wake
// the reader by itself, and only then give the descriptor back.
TEST(ConnectionTest, CloseWakesAReaderOnADeviceThenReleasesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Held open for the whole test: without a write end the read would return 0, the end of the
  // stream, and not block.
  UniqueFd write_end(fds[1]);
  Connection port{UniqueFd(fds[0]), "/dev/port"};
  auto reader = std::async(std::launch::async, [&] {
    char buffer[8];
    return port.Read(Context::Background(), buffer);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  port.Close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  Result<size_t> got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrClosed));
  EXPECT_EQ(got.error().message(), "read /dev/port: use of closed network connection");
  // The read end is gone: the write end reports the error state.
  pollfd p{write_end.get(), POLLOUT, 0};
  // An empty pipe is writable anyway, so poll returns 1 in either case; POLLERR, set once no read
  // end is left, is what proves the release.
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLERR);
  EXPECT_EQ(port.fd(), -1);
  EXPECT_FALSE(port.WriteAll(Context::Background(), "x"));
}

TEST(ConnectionTest, UnixListenerAcceptsAndEverySocketIsCloseOnExec) {
  testing::TempDir dir;
  std::string path = dir.Path("s.sock");
  Result<Listener> listener = Listener::ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(CloseOnExec(listener->fd()));
  EXPECT_EQ(listener->Address(), path);
  auto accepted =
      std::async(std::launch::async, [&] { return listener->Accept(Context::Background()); });
  Result<Connection> dialled = DialUnix(Context::Background(), path);
  ASSERT_TRUE(dialled) << dialled.error().message();
  Result<Connection> server = accepted.get();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE(CloseOnExec(dialled->fd()));
  // Close-on-exec belongs to a single descriptor, and an accepted one does not inherit it from the
  // listener.
  EXPECT_TRUE(CloseOnExec(server->fd()));
  // Both ends are in this process, so the peer's pid is our own; a failed query falls back to pid
  // 0 and does not match.
  EXPECT_EQ(server->PeerCredentials().value_or(Connection::Peer{}).pid, ::getpid());
  ASSERT_TRUE(dialled->WriteAll(Context::Background(), "ping"));
  dialled->CloseWrite();
  EXPECT_EQ(ReadAll(*server), "ping");
  // The socket file goes with the listener.
  *listener = Listener();
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(ConnectionTest, MovingAListenerOntoAnotherReleasesTheOldOne) {
  testing::TempDir dir;
  Result<Listener> first = Listener::ListenUnix(dir.Path("1.sock"));
  Result<Listener> second = Listener::ListenUnix(dir.Path("2.sock"));
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  struct stat st {};
  EXPECT_NE(::stat(dir.Path("1.sock").c_str(), &st), 0);
  EXPECT_FALSE(DialUnix(Context::Background(), dir.Path("1.sock")));
  // Nobody accepts here: the kernel completes the connection into the listen queue, so a
  // successful dial shows that the moved socket is still listening and kept its file.
  EXPECT_TRUE(DialUnix(Context::Background(), dir.Path("2.sock")));
  EXPECT_EQ(first->Address(), dir.Path("2.sock"));
}

TEST(ConnectionTest, AcceptEndsWithTheContextOrTheListenersClose) {
  testing::TempDir dir;
  Result<Listener> listener = Listener::ListenUnix(dir.Path("s.sock"));
  ASSERT_TRUE(listener);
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
  // The same listener again: a cancelled Accept must leave it usable, and this one has to block
  // before Close ends it.
  auto waiting =
      std::async(std::launch::async, [&] { return listener->Accept(Context::Background()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  listener->Close();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  Result<Connection> got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "accept unix " + dir.Path("s.sock") + ": use of closed network connection");
}

TEST(ConnectionTest, DialFailuresReadAsGosDialer) {
  testing::TempDir dir;
  Result<Connection> missing = DialUnix(Context::Background(), dir.Path("none.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "dial unix " + dir.Path("none.sock") + ": connect: no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());

  // Port 0 lets the system choose a free port. The address is read before Close, and afterwards
  // nothing listens there, so the dial is refused.
  Result<Listener> tcp = Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp) << tcp.error().message();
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
  // The path does not exist either, so this also checks that an ended context is reported ahead of
  // the missing file.
  EXPECT_TRUE(DialUnix(done, dir.Path("none.sock")).error().Is(kErrCanceled));
}

TEST(ConnectionTest, TcpOverLoopbackFromAChosenLocalAddress) {
  Result<Listener> listener = Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  auto accepted =
      std::async(std::launch::async, [&] { return listener->Accept(Context::Background()); });
  Result<Connection> dialled = DialTcp(Context::Background(), listener->Address(), "127.0.0.1");
  ASSERT_TRUE(dialled) << dialled.error().message();
  Result<Connection> server = accepted.get();
  ASSERT_TRUE(server);
  // rfind from position 0 can match only at the start; the port differs from run to run, so only
  // the prefix is compared.
  EXPECT_EQ(server->name().rfind("tcp 127.0.0.1:", 0), 0u);
  EXPECT_TRUE(CloseOnExec(dialled->fd()));
  ASSERT_TRUE(server->WriteAll(Context::Background(), "gate"));
  server->Close();
  EXPECT_EQ(ReadAll(*dialled), "gate");
}

}  // namespace
}  // namespace pelmor::base
