// An alert dismissed from the Activity page all the way to the host's own code: the alerts file
// is written by the host's alert store, the directive travels through the dashboard's admin-port
// client and the host's server for the port over a socket pair, and the host's alert-dismiss
// handler marks the record. The test plays the host's loop and the guest agent's copy of the
// file into the guest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "agent/host/doors/admin_port.h"
#include "agent/host/doors/admin_socket.h"
#include "agent/host/alerts/alert_store.h"
#include "base/task_group.h"
#include "base/unique_fd.h"
#include "dashboard/alerts.h"
#include "dashboard/care_test_support.h"
#include "dashboard/serial_port.h"

namespace pelmor {
namespace {

using ::testing::HasSubstr;

TEST(AlertDismissHostTest, TheHostsStoreMarksTheRecordAndTheTileLetsItGo) {
  dashboard::test::TestDashboard d;
  dashboard::test::PlaceCareFiles(d);
  const std::string store_path = d.dir.Path("host-alerts.json");
  host::AlertStore store(store_path, nullptr, base::Logf::Discard());
  ASSERT_TRUE(store.Notify(base::Context::Background(),
                           notify::Alert{"disk", "open", "critical",
                                         "Pelmor: the disk is nearly full", "Little is free."}));
  // The guest agent's copy: the store's records, re-encoded whole into the guest's file.
  auto copy = [&] {
    base::Result<std::vector<notify::Record>> records = host::ReadAlerts(store_path);
    ASSERT_TRUE(records) << records.error().message();
    d.dir.WriteFile("alerts.json", *base::EncodeJson(*records));
  };
  copy();
  const std::string cookie = d.SignIn();
  const std::string page = d.Get("/activity", cookie).body;
  ASSERT_THAT(page, HasSubstr(R"(<li id="alert-disk">)"));
  const size_t at = page.find(R"(name="at" value=")") + 17;
  const std::string when = page.substr(at, page.find('"', at) - at);

  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  host::LocalRequests local;
  base::TaskGroup directives, server, loop;
  std::shared_ptr<base::Connection> host_end;
  dashboard::SerialPort::Options options;
  options.open = [&]() -> base::Result<base::Connection> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "socketpair"));
    }
    host_end = std::make_shared<base::Connection>(base::UniqueFd(fds[0]), "admin port");
    server.Go([&, conn = host_end, c = ctx] {
      (void)host::serveAdminPortConn(c, conn, local, base::Logf::Discard(), directives);
    });
    return base::Connection(base::UniqueFd(fds[1]), "pelmor.admin");
  };
  auto port = std::make_unique<dashboard::SerialPort>(options);
  d.app.port = port.get();
  // The host's loop: one directive, carried out by the host's handler over the store.
  std::string kind;
  loop.Go([&, c = ctx] {
    auto rq = local.TakeUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), c);
    if (!rq) return;
    kind = rq->d.kind;
    api::DirectiveOutcome outcome = host::applyAlertDismiss(rq->d, &store);
    copy();
    rq->resp->Post(outcome);
  });

  std::string form = "key=disk&at=";
  for (char ch : when) form += ch == '+' ? std::string("%2B") : std::string(1, ch);
  http::Response r =
      d.Post("/alerts/dismiss", form, cookie, dashboard::test::FromPage("/activity"));
  loop.Wait();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/activity");
  EXPECT_EQ(kind, "alert-dismiss");
  std::optional<notify::Record> latest = store.latest("disk");
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->dismissed);
  const std::string after = d.Get("/activity", cookie).body;
  EXPECT_THAT(after, ::testing::Not(HasSubstr(R"(<li id="alert-disk">)")));
  EXPECT_THAT(after, HasSubstr("Pelmor: the disk is nearly full"));

  // A dismissal of a record the store does not hold is the host's refusal, logged.
  loop.Go([&, c = ctx] {
    auto rq = local.TakeUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20), c);
    if (rq) rq->resp->Post(host::applyAlertDismiss(rq->d, &store));
  });
  d.Post("/alerts/dismiss", "key=clock&at=2020-01-01T00%3A00%3A00Z", cookie,
         dashboard::test::FromPage("/activity"));
  loop.Wait();
  EXPECT_THAT(dashboard::test::Logged(d), HasSubstr("dashboard: dismiss clock: no alert"));
  port.reset();
  stop();
  if (host_end) host_end->Close();
}

}  // namespace
}  // namespace pelmor
