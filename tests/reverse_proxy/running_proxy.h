// The real pelmor-reverse-proxy program, started for a test and killed at its end: its pid and
// standard error in files of the test's own (so the test can signal it and read its log while it
// runs), its readiness read from a notify socket of the test's own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/poll.h"
#include "base/process.h"
#include "testing/free_port.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy::test {

class RunningProxy {
 public:
  RunningProxy() {
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dir.Path("notify").c_str(), sizeof addr.sun_path - 1);
    ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    plain_port = *testing::FreeLoopbackPort();
    tls_port = *testing::FreeLoopbackPort();
  }

  ~RunningProxy() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    ::close(notify_fd_);
  }

  // The program with its listeners on the test's ports and its files in the test's folder.
  std::vector<std::string> Argv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {PELMOR_REVERSE_PROXY_BINARY,
                                     "-http",
                                     "127.0.0.1:" + std::to_string(plain_port),
                                     "-listen",
                                     "127.0.0.1:" + std::to_string(tls_port),
                                     "-routes",
                                     dir.Path("routes.json"),
                                     "-cert",
                                     dir.Path("cert.pem"),
                                     "-key",
                                     dir.Path("key.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  void Launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> wrapped = {
        "/bin/sh", "-c", "echo $$ > \"$0.pid\"; exec \"$@\" 2> \"$0.log\"", dir.Path("proxy")};
    for (std::string& a : Argv(std::move(extra))) wrapped.push_back(std::move(a));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, wrapped, ctx = ctx] {
      base::RunOptions options;
      options.env = {{"NOTIFY_SOCKET", dir.Path("notify")}};
      (void)base::Run(ctx, wrapped, options);
    });
  }

  // The notice the program sent within 30 s, or "" when none came.
  std::string WaitNotice() {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "";
    char buffer[256];
    ssize_t n = ::recv(notify_fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

  std::string Log() const {
    return ::access(dir.Path("proxy.log").c_str(), R_OK) == 0 ? dir.ReadFile("proxy.log") : "";
  }

  // Waits up to 30 s for `text` in the program's log.
  bool WaitLog(std::string_view text) const {
    auto [ctx, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto found = base::PollUntil(
        ctx, base::RealClock(), std::chrono::milliseconds(20),
        [&]() -> base::Result<bool> { return Log().find(text) != std::string::npos; });
    done();
    return found.has_value();
  }

  int Pid() const { return std::atoi(dir.ReadFile("proxy.pid").c_str()); }

  testing::TempDir dir;
  int plain_port = 0;
  int tls_port = 0;

 private:
  int notify_fd_ = -1;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace pelmor::reverseproxy::test
