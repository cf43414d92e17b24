// The dashboard's client and the host agent's server for the admin port, each end the real code,
// over socket pairs; the test plays the host's observe loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/doors/admin_port.h"
#include "agent/host/doors/admin_socket.h"
#include "base/task_group.h"
#include "base/unique_fd.h"
#include "dashboard/serial_port.h"
#include "testing/log_capture.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using api::Directive;
using api::DirectiveOutcome;

constexpr auto kWithin = 10s;

base::Context Within() { return base::WithTimeout(base::Context::Background(), kWithin).first; }

std::string Message(const base::Result<DirectiveOutcome>& r) {
  return r ? r->id + " " + r->state + " " + r->detail : "error: " + r.error().message();
}

class AdminPortClientTest : public ::testing::Test {
 protected:
  // Every open makes a socket pair; `before_host` runs on the client's end first, and the host
  // serves the other end at once unless `late_` holds it back.
  dashboard::SerialPort::Options Options() {
    dashboard::SerialPort::Options options;
    options.open = [this]() -> base::Result<base::Connection> {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "socketpair"));
      }
      if (!before_host_.empty()) {
        EXPECT_EQ(::send(fds[1], before_host_.data(), before_host_.size(), 0),
                  static_cast<ssize_t>(before_host_.size()));
      }
      auto host = std::make_shared<base::Connection>(base::UniqueFd(fds[0]), "admin port");
      {
        std::lock_guard lock(mu_);
        hosts_.push_back(host);
      }
      if (!late_) Serve(host);
      return base::Connection(base::UniqueFd(fds[1]), "pelmor.admin");
    };
    return options;
  }
  void Serve(std::shared_ptr<base::Connection> host) {
    server_.Go([this, host] {
      (void)host::serveAdminPortConn(ctx_, host, local_, logs_.log(), directives_);
    });
  }
  std::shared_ptr<base::Connection> HostConn(size_t n) {
    std::lock_guard lock(mu_);
    return n < hosts_.size() ? hosts_[n] : nullptr;
  }
  // The next directive the host hands to its loop.
  host::LocalRequest Take() {
    auto rq = local_.TakeUntil(std::chrono::steady_clock::now() + kWithin, ctx_);
    if (!rq) {
      ADD_FAILURE() << "nothing offered";
      return host::LocalRequest::Make({});
    }
    return std::move(*rq);
  }
  std::future<base::Result<DirectiveOutcome>> Async(Directive d) {
    return std::async(std::launch::async, [this, d] { return port_->Submit(Within(), d); });
  }
  void TearDown() override {
    port_.reset();
    stop_();
    std::lock_guard lock(mu_);
    for (auto& host : hosts_) host->Close();
  }

  std::pair<base::Context, base::CancelFunc> ctx_pair_ =
      base::WithCancel(base::Context::Background());
  base::Context ctx_ = ctx_pair_.first;
  base::CancelFunc stop_ = ctx_pair_.second;
  host::LocalRequests local_;
  testing::LogCapture logs_;
  base::TaskGroup directives_;
  base::TaskGroup server_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Connection>> hosts_;
  std::string before_host_;
  bool late_ = false;
  // Made last, so that it goes first: no reader outlives the hosts.
  std::unique_ptr<dashboard::SerialPort> port_;
};

TEST_F(AdminPortClientTest, AnInstallIsCarriedToTheLoopAndAnswersMatchById) {
  port_ = std::make_unique<dashboard::SerialPort>(Options());
  auto install = Async({"", "app-install", "files photos"});
  host::LocalRequest first = Take();
  EXPECT_EQ(first.d.kind, "app-install");
  EXPECT_EQ(first.d.payload, "files photos");
  auto usage = Async({"", "app-usage", "photos"});
  host::LocalRequest second = Take();
  second.resp->Post(api::Done(second.d.id, R"({"app":"photos"})"));
  first.resp->Post(api::Failed(first.d.id, "Photos could not be installed."));
  EXPECT_EQ(Message(usage.get()), second.d.id + R"( done {"app":"photos"})");
  EXPECT_EQ(Message(install.get()), first.d.id + " failed Photos could not be installed.");
}

TEST_F(AdminPortClientTest, TheHostRefusesWhatTheGuestMayNotAsk) {
  port_ = std::make_unique<dashboard::SerialPort>(Options());
  base::Result<DirectiveOutcome> got = port_->Submit(Within(), {"s1", "status", ""});
  EXPECT_EQ(Message(got), "s1 failed the VM may not ask for status; only an app install");
  EXPECT_FALSE(local_.TryTake());
}

TEST_F(AdminPortClientTest, TheHostsIdlessBadRequestIsNeverMatched) {
  // A line the host cannot read reaches it ahead of the first frame; its id-less answer comes
  // first and must not be taken for the directive's.
  before_host_ = "{not json\n";
  port_ = std::make_unique<dashboard::SerialPort>(Options());
  auto waiting = Async({"w1", "app-usage", "photos"});
  host::LocalRequest rq = Take();
  rq.resp->Post(api::Done("w1", "mine"));
  EXPECT_EQ(Message(waiting.get()), "w1 done mine");
}

TEST_F(AdminPortClientTest, AHostThatComesLateIsMatched) {
  late_ = true;
  port_ = std::make_unique<dashboard::SerialPort>(Options());
  auto waiting = Async({"late", "wish", "mealie"});
  // The frame is waiting in the port before the host starts serving it.
  std::shared_ptr<base::Connection> host;
  for (auto until = std::chrono::steady_clock::now() + kWithin; !host;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    host = HostConn(0);
    if (!host) std::this_thread::yield();
  }
  pollfd p{host->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  Serve(host);
  host::LocalRequest rq = Take();
  rq.resp->Post(api::Done("late"));
  EXPECT_EQ(Message(waiting.get()), "late done ");
}

TEST_F(AdminPortClientTest, AHostThatGoesAwayFailsEveryWaiterAndTheNextCallReopens) {
  port_ = std::make_unique<dashboard::SerialPort>(Options());
  auto one = Async({"one", "app-members", "photos"});
  host::LocalRequest rq1 = Take();
  auto two = Async({"two", "app-members", "notes"});
  host::LocalRequest rq2 = Take();
  HostConn(0)->Close();
  EXPECT_EQ(Message(one.get()), "error: the admin port closed before the host answered");
  EXPECT_EQ(Message(two.get()), "error: the admin port closed before the host answered");

  auto again = Async({"again", "app-members", "photos"});
  host::LocalRequest rq3 = Take();
  EXPECT_EQ(rq3.d.id, "again");
  rq3.resp->Post(api::Done("again", "[]"));
  EXPECT_EQ(Message(again.get()), "again done []");
  EXPECT_NE(HostConn(1), nullptr);
  // The old stream's late answers go nowhere.
  rq1.resp->Post(api::Done("one"));
  rq2.resp->Post(api::Done("two"));
}

}  // namespace
}  // namespace pelmor
