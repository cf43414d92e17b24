// The dashboard's admin-port client in the guest, driven line by line from standard input, so that
// the host's tests can make it call the host end the way the dashboard's handlers do: one
// SerialPort for the process's whole life, any number of calls at once.
//
//   submit LABEL MILLIS ID KIND [PAYLOAD...]   a call in a task of its own, bounded by MILLIS;
//                                              ID "-" lets the client mint one
//   first-line TEXT...                         the next opening of the device writes TEXT and a
//                                              line feed before the client's first frame
//
// The probe prints a ProbeLine "probe" "ready" once it reads commands, and each call prints one as
// it starts and another as it ends. At the end of input the probe waits for its calls and exits.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/parse_int.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "dashboard/serial_port.h"
#include "tests/admin_port/probe_line.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

// How long the first line may wait for the host end to connect: the host's agent under
// AddressSanitizer on a loaded machine, seen by a guest under TCG.
constexpr auto kFirstLineBound = 60s;

class Probe {
 public:
  Probe()
      : port_([this] {
          dashboard::SerialPort::Options options;
          options.open = [this] { return open(); };
          return options;
        }()) {}

  void Command(const std::string& line) {
    std::vector<std::string> words = base::Fields(line);
    if (words.empty()) return;
    if (words[0] == "first-line" && words.size() > 1) {
      std::lock_guard lock(mu_);
      first_line_ = base::Join({words.begin() + 1, words.end()}, " ") + "\n";
      return;
    }
    std::optional<int64_t> millis = words.size() >= 5 ? base::ParseInt64(words[2]) : std::nullopt;
    if (words[0] != "submit" || !millis) {
      std::cerr << "admin port probe: cannot read " << line << "\n";
      return;
    }
    api::Directive d{words[3] == "-" ? "" : words[3], words[4],
                     base::Join({words.begin() + 5, words.end()}, " ")};
    calls_.Go([this, label = words[1], bound = std::chrono::milliseconds(*millis), d] {
      call(label, bound, d);
    });
  }

  void Wait() { calls_.Wait(); }

  // Tells the test that the probe runs and reads its commands.
  void Ready() {
    testing::ProbeLine line;
    line.label = "probe";
    line.event = "ready";
    print(line);
  }

 private:
  void call(const std::string& label, base::Duration bound, const api::Directive& d) {
    const auto started = std::chrono::steady_clock::now();
    testing::ProbeLine line;
    line.label = label;
    line.event = "started";
    print(line);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
    base::Result<api::DirectiveOutcome> got = port_.Submit(ctx, d);
    cancel();
    line.event = got ? "answered" : "failed";
    line.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    if (got) {
      line.outcome = *got;
    } else {
      line.error = got.error().message();
    }
    print(line);
  }

  void print(const testing::ProbeLine& line) {
    base::Result<std::string> json = base::EncodeJson(line);
    std::lock_guard lock(mu_);
    std::cout << (json ? *json : "{}") << std::endl;
  }

  base::Result<base::Connection> open() {
    base::Result<base::Connection> conn =
        dashboard::OpenAdminDevice(std::string(dashboard::kDefaultAdminPortPath));
    std::string first;
    {
      std::lock_guard lock(mu_);
      first.swap(first_line_);
    }
    if (!conn || first.empty()) return conn;
    // The device takes no bytes until the host end is connected, and says so with POLLHUP,
    // which poll cannot wait past: look again now and then.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFirstLineBound);
    for (;;) {
      pollfd p{conn->fd(), POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) break;
      if (!ctx.WaitFor(20ms)) break;
    }
    if (base::Status s = conn->WriteAll(ctx, first); !s) return base::Fail(s.error());
    return conn;
  }

  std::mutex mu_;  // standard output and first_line_
  std::string first_line_;
  dashboard::SerialPort port_;
  base::TaskGroup calls_;  // last: joined before the port goes
};

}  // namespace
}  // namespace pelmor

int main() {
  pelmor::Probe probe;
  probe.Ready();
  for (std::string line; std::getline(std::cin, line);) probe.Command(line);
  probe.Wait();
  return 0;
}
