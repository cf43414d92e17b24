// The control channel's costs: a hello round trip through the request server over a socket
// pair beside a bare 40-byte ping-pong on one (the floor), the encode and decode of a frame near
// the 8 MiB cap beside a copy and base64 of the same bytes, and a program's stage through the
// server beside a raw copy of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "agent/guestagent/client/records_hello.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/serve.h"
#include "agent/guestfirmware/conn.h"
#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "base/json.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

void BM_HelloRoundTrip(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  guestfirmware::FdStream port(fds[0], "port"), client(fds[1], "client");
  testing::FakeExecutor executor;
  executor.AddFile("/proc/sys/kernel/random/boot_id", "0f1e2d3c-aaaa-bbbb-cccc-000011112222\n");
  testing::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto server = std::async(std::launch::async, [&, ctx = ctx] {
    return guestagent::ServeStamped(ctx, port, executor, base::Logf::Discard(),
                                    dir.Path("host-contact"));
  });
  uint64_t id = 0;
  for (auto _ : state) {
    auto body = base::EncodeJson(guestfirmware::Request{++id, "hello", {}});
    (void)guestfirmware::WriteFrame(base::Context::Background(), client, *body);
    auto reply = guestfirmware::ReadFrame(base::Context::Background(), client);
    benchmark::DoNotOptimize(base::DecodeJson<guestfirmware::Response>(*reply));
  }
  client.Close();
  server.wait();
  cancel();
}
BENCHMARK(BM_HelloRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The same through the host's Conn: its reader thread and the call's wait on top.
void BM_HelloRoundTripConn(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  guestfirmware::FdStream port(fds[0], "port");
  guestfirmware::Conn conn(std::make_unique<guestfirmware::FdStream>(fds[1], "client"));
  testing::FakeExecutor executor;
  executor.AddFile("/proc/sys/kernel/random/boot_id", "0f1e2d3c-aaaa-bbbb-cccc-000011112222\n");
  testing::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto server = std::async(std::launch::async, [&, ctx = ctx] {
    return guestagent::ServeStamped(ctx, port, executor, base::Logf::Discard(),
                                    dir.Path("host-contact"));
  });
  const base::Context& call_ctx = base::Context::Background();
  for (auto _ : state) {
    guestagent::Hello hello;
    benchmark::DoNotOptimize(conn.Call(call_ctx, "hello", guestfirmware::kNone, hello));
  }
  conn.Close();
  server.wait();
  cancel();
}
BENCHMARK(BM_HelloRoundTripConn)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The floor under both: one thread writes 40 bytes with write(2) and blocks in read(2) for the
// echo another thread sends back, nothing else.
void BM_PingPongFloor(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1]] {
    char buffer[40];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0 || ::write(fd, buffer, static_cast<size_t>(n)) != n) return;
    }
  });
  char message[40] = {};
  for (auto _ : state) {
    if (::write(fds[0], message, sizeof message) != sizeof message) state.SkipWithError("write");
    size_t got = 0;
    while (got < sizeof message) {
      ssize_t n = ::read(fds[0], message + got, sizeof message - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_PingPongFloor)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

struct Chunk {
  std::string name;
  base::Bytes data;
};
PELMOR_JSON_FIELDS(Chunk, (name, "name"), (data, "data"));

void BM_EncodeDecodeNearCap(benchmark::State& state) {
  // 6 MiB of bytes as base64 is 8 MiB of text: a program push's chunk at the frame's cap.
  Chunk chunk{"pelmor-guest-agent", base::Bytes(6 * 1024 * 1024 - 64, 0xa5)};
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  guestfirmware::FdStream a(fds[0], "a"), b(fds[1], "b");
  // The host's Conn frames a request this way, and the guest's server reads it this way.
  guestfirmware::FrameReader frames(b);
  for (auto _ : state) {
    auto payload = base::EncodeJson(chunk);
    auto frame = guestfirmware::RequestFrame(1, "bin.stage", *payload);
    auto sent = std::async(std::launch::async,
                           [&] { return a.Write(base::Context::Background(), *frame); });
    auto got = frames.Next(base::Context::Background());
    sent.wait();
    auto request = base::DecodeJson<guestfirmware::Request>(*got);
    benchmark::DoNotOptimize(base::DecodeJson<Chunk>(request->payload.text));
    state.counters["frame_bytes"] = static_cast<double>(frame->size() - 4);
  }
}
BENCHMARK(BM_EncodeDecodeNearCap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes' bare work, the peer of the frame above: base64 by OpenSSL, the text copied over
// a socket pair by a writer thread, and decoded again.
void BM_CopyBase64NearCap(benchmark::State& state) {
  const std::vector<unsigned char> bytes(6 * 1024 * 1024 - 64, 0xa5);
  std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
  std::vector<unsigned char> received(text.size()), decoded(bytes.size() + 3);
  for (auto _ : state) {
    const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::thread writer([&] {
      std::span<const unsigned char> rest(text.data(), static_cast<size_t>(length));
      while (!rest.empty()) {
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest = rest.subspan(static_cast<size_t>(n));
      }
      ::close(fds[1]);
    });
    size_t got = 0;
    for (ssize_t n; (n = ::read(fds[0], received.data() + got, received.size() - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    writer.join();
    ::close(fds[0]);
    benchmark::DoNotOptimize(
        EVP_DecodeBlock(decoded.data(), received.data(), static_cast<int>(got)));
  }
}
BENCHMARK(BM_CopyBase64NearCap)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kProgramBytes = size_t{64} << 20;

// 64 MiB staged through the typed client and the request server over a socket pair, into a bin
// folder on this machine's disk: the guest's share of bin.stage with the channel at its fastest.
void BM_StageProgram(benchmark::State& state) {
  testing::TempDir dir;
  ::setenv("PELMOR_BIN_DIR", dir.Path("bin").c_str(), 1);
  ::setenv("PELMOR_BIN_RUN", dir.Path("run").c_str(), 1);
  const std::string program(kProgramBytes, 'x');
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  guestfirmware::FdStream port(fds[0], "port");
  guestagent::Client client(std::make_unique<guestfirmware::FdStream>(fds[1], "client"));
  guestagent::OsExecutor executor;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto server = std::async(std::launch::async, [&, ctx = ctx] {
    return guestagent::ServeStamped(ctx, port, executor, base::Logf::Discard(),
                                    dir.Path("host-contact"));
  });
  for (auto _ : state) {
    size_t offset = 0;
    auto staged = client.BinStage(base::Context::Background(), "pelmor-dashboard",
                                  [&](std::span<char> buffer) -> base::Result<size_t> {
                                    size_t n = std::min(buffer.size(), program.size() - offset);
                                    std::copy_n(program.data() + offset, n, buffer.data());
                                    offset += n;
                                    return n;
                                  });
    if (!staged) state.SkipWithError(staged.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramBytes));
  client.Close();
  server.wait();
  cancel();
}
BENCHMARK(BM_StageProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied raw over a socket pair, as `head -c` reads the admin port.
void BM_RawCopy(benchmark::State& state) {
  const std::string program(kProgramBytes, 'x');
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::thread writer([&] {
      std::string_view rest(program);
      while (!rest.empty()) {
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fds[1]);
    });
    std::vector<char> buffer(128 << 10);
    while (::read(fds[0], buffer.data(), buffer.size()) > 0) {
    }
    writer.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramBytes));
}
BENCHMARK(BM_RawCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
