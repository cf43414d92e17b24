// The real pelmor-dashboard program, started for a test and killed at its end: its state under a
// temporary folder, its readiness read from a notify socket of the test's own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testing/free_port.h"
#include "testing/temp_dir.h"

namespace pelmor::dashboard::test {

class RunningDashboard {
 public:
  // `prefix` runs before the program (for example "ip netns exec NAME"); `extra` are more flags.
  explicit RunningDashboard(std::vector<std::string> prefix = {},
                            std::vector<std::string> extra = {}) {
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string notify = dir.Path("notify");
    std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
    ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    port = *testing::FreeLoopbackPort();
    address = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a : {std::string(PELMOR_DASHBOARD_BINARY), std::string("-listen"), address,
                          std::string("-state"), dir.Path("state"), std::string("-handoff"),
                          dir.Path("handoff.json"), std::string("-routes"), dir.Path("routes.json"),
                          std::string("-gate-key"), dir.Path("gate/peer.key"),
                          std::string("-hass-owner"), dir.Path("gate/home-assistant.owner")}) {
      argv.push_back(std::move(a));
    }
    for (std::string& a : extra) argv.push_back(std::move(a));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, argv, ctx = ctx] {
      base::RunOptions options;
      options.env = {{"NOTIFY_SOCKET", dir.Path("notify")}};
      base::RunResult result = base::Run(ctx, argv, options);
      std::lock_guard lock(mu_);
      output_ = result.output;
    });
  }

  ~RunningDashboard() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    ::close(notify_fd_);
  }

  // The notice the program sent within `wait`, or "" when none came.
  std::string WaitNotice(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) != 1) return "";
    char buffer[256];
    ssize_t n = ::recv(notify_fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

  // What the program wrote, once it has ended.
  std::string Output() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return output_;
  }

  // A handoff whose code is good now.
  void Handoff(const std::string& code) {
    dir.WriteFile("handoff.json", R"({"code":")" + code + R"(","issued":")" + Now() + R"("})");
  }

  static std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return text;
  }

  testing::TempDir dir;
  int port = 0;
  std::string address;

 private:
  int notify_fd_ = -1;
  std::function<void()> cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::string output_;
};

}  // namespace pelmor::dashboard::test
