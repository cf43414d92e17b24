// The server's cases that read Linux's own accounting of a process (its peak memory and its
// descriptors' flags under /proc).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/test_support.h"

namespace pelmor::http {
namespace {

using testing::CloseSocket;
using testing::ConnectLoopback;
using testing::RecvSome;
using testing::SendRaw;
using testing::TestServer;

// 268435456 bytes, the length of the body sent in each direction.
constexpr int64_t kSize = 256 << 20;

// Both handler branches and both client callbacks work piece by piece through a caller's buffer or
// a counter, so nothing in the test itself holds a whole body. What the peak shows is then the
// buffering of the server and the client.
TEST(ServerTest, StreamedUploadAndDownloadKeepMemoryFlat) {
  ServerOptions options;
  options.max_body_bytes = -1;
  std::atomic<int64_t> uploaded{0};
  std::atomic<size_t> largest_read{0};
  TestServer server(
      [&](Request& request) {
        if (request.method == "POST") {
          std::vector<char> buffer(64 << 10);
          while (true) {
            base::Result<size_t> n = request.body(buffer);
            if (!n) return Error(n.error().message(), 400);
            if (*n == 0) break;
            largest_read = std::max(largest_read.load(), *n);
            uploaded += static_cast<int64_t>(*n);
          }
          return Response::Text(200, std::to_string(uploaded.load()));
        }
        Response response;
        response.header.Set("Content-Type", "application/octet-stream");
        response.header.Set("Content-Length", std::to_string(kSize));
        response.body_source =
            [sent = int64_t{0}](std::span<char> out) mutable -> base::Result<size_t> {
          // Near the end the remainder is smaller than the buffer and caps the piece. Once `sent`
          // reaches kSize the result is 0, which ends the body. With a 64 KiB buffer that is 4096
          // full pieces and then the 0.
          size_t n = std::min<int64_t>(out.size(), kSize - sent);
          std::memset(out.data(), 'd', n);
          sent += static_cast<int64_t>(n);
          return n;
        };
        return response;
      },
      options);

  ClientOptions client_options;
  client_options.max_body_bytes = -1;
  Client client(client_options);
  // The peak is reset only after the server and the client are built, so their set-up is not
  // charged to the transfers.
  testing::ResetPeakResident();
  int64_t before = testing::PeakResidentBytes();

  ClientRequest upload;
  upload.method = "POST";
  upload.url = server.Url("/up");
  upload.body_source = [sent = int64_t{0}](std::span<char> out) mutable -> base::Result<size_t> {
    size_t n = std::min<int64_t>(out.size(), kSize - sent);
    std::memset(out.data(), 'u', n);
    sent += static_cast<int64_t>(n);
    return n;
  };
  auto up = client.Do(base::Context::Background(), upload);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->body, std::to_string(kSize));
  EXPECT_LE(largest_read.load(), size_t{64 << 10});

  int64_t downloaded = 0;
  ClientRequest download;
  download.url = server.Url("/down");
  // The sink counts the bytes and drops them; keeping them would raise the very peak being
  // measured.
  download.body_sink = [&](std::string_view piece) -> base::Status {
    downloaded += static_cast<int64_t>(piece.size());
    return {};
  };
  auto down = client.Do(base::Context::Background(), download);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(downloaded, kSize);

  // Client and server run in this one process, so the growth covers both ends of both transfers.
  int64_t growth = testing::PeakResidentBytes() - before;
  // A quarter of a gigabyte each way; a buffered body would show up in full.
  EXPECT_LT(growth, 48 << 20) << "peak grew by " << growth << " bytes";
}

// Compares the process's descriptors before and after the server is up, and asks the kernel for
// the close-on-exec flag of each new one.
TEST(ServerTest, EveryDescriptorIsCloseOnExec) {
  auto descriptors = [] {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
  };
  // Taken before the server exists, so that descriptors the test program was started with are left
  // out of the check.
  std::set<int> before = descriptors();
  testing::TempDir dir;
  std::string path = dir.File("http.sock");
  Server server([](Request&) { return Response::Text(200, "ok"); });
  auto address = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(address);
  ASSERT_TRUE(server.ListenUnix(path));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread serving([&server, ctx = ctx] { (void)server.Serve(ctx); });
  // A connection on each listener, answered, so that the server holds an accepted socket each.
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  int tcp = ConnectLoopback(std::stoi(address->substr(address->rfind(':') + 1)));
  ASSERT_GE(tcp, 0);
  // Close-on-exec here too, since the test's own ends are among the new descriptors and are
  // checked with the rest.
  int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  std::strncpy(unix_address.sun_path, path.c_str(), sizeof unix_address.sun_path - 1);
  ASSERT_EQ(::connect(unix_fd, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);
  char buffer[1024];
  // A connect succeeds as soon as the kernel has queued the connection; only an answer proves that
  // the server has accepted it.
  for (int fd : {tcp, unix_fd}) {
    SendRaw(fd, request);
    ASSERT_GT(RecvSome(fd, buffer, sizeof buffer), 0);
  }
  int checked = 0;
  for (int fd : descriptors()) {
    if (before.contains(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed since
    ++checked;
    EXPECT_TRUE(flags & FD_CLOEXEC)
        << "descriptor " << fd << " -> "
        << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
  }
  // Two listeners, two accepted sockets, our two ends and the loops' own.
  EXPECT_GE(checked, 6);
  // Serve runs until its context is cancelled, so joining first would wait forever.
  cancel();
  serving.join();
  CloseSocket(tcp);
  CloseSocket(unix_fd);
}

}  // namespace
}  // namespace pelmor::http
