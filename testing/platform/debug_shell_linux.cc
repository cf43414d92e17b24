#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/platform/qmp.h"
#include "base/context.h"
#include "base/quote.h"
#include "base/strings.h"
#include "testing/platform/debug_shell.h"

namespace pelmor::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kResend = 5s;
constexpr size_t kShownTail = 400;

}  // namespace

std::string ConsoleText(const base::Result<std::string>& said, std::string_view command) {
  EXPECT_TRUE(said) << command << ": " << (said ? "" : said.error().message());
  std::string text = said.value_or("");
  std::erase(text, '\r');
  return text;
}

std::string DebugShell::Text(base::Duration within, const std::string& command) {
  return ConsoleText(Run(within, command), command);
}

DebugShell::~DebugShell() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status DebugShell::Connect() {
  std::string path = platform::DebugConsolePath(qmp_sock_);
  // A console armed before (by an earlier shell on the same guest) is disarmed first: armed over
  // it, the new listener's socket goes with the old one when QEMU closes that.
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (auto s = platform::DebugDisarm(base::Context::Background(), qmp_sock_); !s) return s;
  }
  if (auto s = platform::DebugArm(base::Context::Background(), qmp_sock_, path); !s) return s;
  // QEMU opens the console's socket on the armed chardev: quick, unless the machine is loaded.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval tick{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      fd_ = fd;
      return {};
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf("debug console: cannot connect to {}", path));
    }
    std::this_thread::sleep_for(100ms);
  }
}

base::Result<std::string> DebugShell::Run(base::Duration within, const std::string& command) {
  if (fd_ < 0) {
    if (auto s = Connect(); !s) return base::Fail(s.error());
  }
  ++runs_;
  const std::string begin = fmt::format("@begin{}@", runs_);
  const std::string end = fmt::format("@end{}@", runs_);
  // The terminal echoes the line as typed; the markers come out whole only when printf runs.
  const std::string line = fmt::format(
      "printf '@%s%s@\\n' begin {0}; {1}; printf '@%s%s@\\n' end {0}\n", runs_, command);
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto next_send = std::chrono::steady_clock::now();
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen.find(begin) == std::string::npos && std::chrono::steady_clock::now() >= next_send) {
      // A guest that ended (a panic under -no-reboot) closes the console: an error, not SIGPIPE.
      if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        return base::Fail(base::Error::FromErrno(errno, "send", "debug console"));
      }
      next_send = std::chrono::steady_clock::now() + kResend;
    }
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
    size_t from = seen.find(begin);
    if (from == std::string::npos) continue;
    size_t start = seen.find('\n', from);
    size_t to = start == std::string::npos ? start : seen.find(end, start);
    if (to != std::string::npos) {
      return std::string(base::TrimSpace(seen.substr(start + 1, to - start - 1)));
    }
  }
  size_t shown = seen.size() > kShownTail ? seen.size() - kShownTail : 0;
  return base::Fail(base::Errorf("debug console: no answer to {} within {}; saw {}",
                                 base::Quote(command), base::FormatDuration(within),
                                 base::Quote(seen.substr(shown))));
}

}  // namespace pelmor::testing
