// Shared by this folder's tests: a served handler on loopback, child programs and temp folders.
#pragma once

#ifdef _WIN32
// clang-format off
#include "base/win32_sockets.h"
#include <tlhelp32.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/server.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace pelmor::http::testing {

// A server on 127.0.0.1 with a chosen port, serving until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::move(handler), options) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    base::Result<std::string> address = server_.ListenTCP("127.0.0.1:0");
    address_ = address ? *address : "";
    thread_ = std::jthread([this, ctx] { status_ = server_.Serve(ctx); });
  }
  ~TestServer() { Stop(); }

  // Begins the graceful shutdown and waits for it.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }
  std::string Url(std::string_view path) const { return "http://" + address_ + std::string(path); }
  int port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }
  const base::Status& status() const { return status_; }

 private:
  Server server_;
  base::CancelFunc cancel_;
  std::string address_;
  base::Status status_;
  std::jthread thread_;
};

// Raw client sockets in ints, as base carries them on both systems.
#ifdef _WIN32
inline int NewClientSocket() {
  base::win32::StartWinsock();
  return base::win32::AsFd(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}
inline void CloseSocket(int fd) { ::closesocket(base::win32::AsSocket(fd)); }
inline int ConnectSocket(int fd, const sockaddr_in& address) {
  return ::connect(base::win32::AsSocket(fd), reinterpret_cast<const sockaddr*>(&address),
                   sizeof address);
}
inline long SendRaw(int fd, std::string_view data) {
  return ::send(base::win32::AsSocket(fd), data.data(), static_cast<int>(data.size()), 0);
}
inline long RecvSome(int fd, char* buffer, size_t size) {
  return ::recv(base::win32::AsSocket(fd), buffer, static_cast<int>(size), 0);
}
#else
inline int NewClientSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void CloseSocket(int fd) { ::close(fd); }
inline int ConnectSocket(int fd, const sockaddr_in& address) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}
inline long SendRaw(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}
inline long RecvSome(int fd, char* buffer, size_t size) { return ::recv(fd, buffer, size, 0); }
#endif

// A blocking client socket that no child holds, connected to 127.0.0.1:port; -1 when refused.
inline int ConnectLoopback(int port) {
  int fd = NewClientSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ConnectSocket(fd, address) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection.
inline std::string ReadUntilClosed(int fd) {
  std::string out;
  char buffer[4096];
  long n;
  while ((n = RecvSome(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Sends `raw` on a new connection and returns all that comes back until the server closes.
inline std::string Exchange(int port, std::string_view raw) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  SendRaw(fd, raw);
  std::string out = ReadUntilClosed(fd);
  CloseSocket(fd);
  return out;
}

// Threads of this process now.
#ifdef _WIN32
inline int ThreadCount() {
  base::win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (bool more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  return count;
}
#else
inline int ThreadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}
#endif

struct ProgramResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

inline ProgramResult RunProgram(const std::vector<std::string>& argv) {
  base::RunResult result = base::Run(base::Context::Background(), argv);
  return ProgramResult{result.exit.code, std::move(result.output)};
}

inline bool HaveProgram(std::string_view name) { return base::LookPath(name).has_value(); }

// A program running in the background until the object goes, which kills it.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(std::vector<std::string> argv) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([ctx, argv = std::move(argv)] { (void)base::Run(ctx, argv); });
  }
  ~BackgroundProgram() { cancel_(); }

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Peak resident memory of this process (VmHWM) in bytes.
inline int64_t PeakResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(file);
  return static_cast<int64_t>(kib) * 1024;
}

// Lowers VmHWM to the current resident size, so that a later peak measures one phase only.
inline void ResetPeakResident() {
  std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return;
  std::fputs("5", file);
  std::fclose(file);
}

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(pelmor::testing::internal::MakeTempFolder()) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace pelmor::http::testing
