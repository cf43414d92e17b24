/*
 * Runs the notifier against a local HTTP server and looks at both ends: what the server received
 * and what Notify returned. The fixture's handler copies each request into seen_ and answers with
 * status_, which a test sets before it sends. The two tests outside the fixture cover an endpoint
 * that stays silent and one that is not there.
 */
#include "shared/notify/ntfy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/http/body.h"
#include "base/http/test_support.h"

namespace pelmor::notify {
namespace {

struct Seen {
  std::string method, path, title, priority, tags, content_type, body;
};

class NtfyTest : public ::testing::Test {
 protected:
  http::Response Handle(http::Request& r) {
    Seen s{r.method,
           r.path,
           r.header.Get("Title"),
           r.header.Get("Priority"),
           r.header.Get("Tags"),
           r.header.Get("Content-Type"),
           ""};
    // A body that cannot be read is recorded as empty, which the later comparison catches in the
    // cases that send text.
    if (auto b = http::ReadAll(r.body); b) s.body = *b;
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    return http::Response::Text(status_, "{}");
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  // Must stay the last member: it is then destroyed first, while the mutex, list and status its
  // handler uses still exist.
  http::testing::TestServer server_{[this](http::Request& r) { return Handle(r); }};
};

TEST_F(NtfyTest, HeadersByKindAndSeverity) {
  auto n = Ntfy(server_.Url("/pelmor-topic"));
  struct Case {
    Alert a;
    std::string priority, tags;
  } cases[] = {
      // A resolution has no severity, whatever the condition was.
      {{"disk", "resolved", "", "Pelmor: disk is fine", "ok"}, "default", "white_check_mark"},
      {{"disk", "resolved", "critical", "t", "b"}, "urgent", "white_check_mark"},
      {{"disk", "open", "critical", "Pelmor: disk full", "Free some space."},
       "urgent",
       "rotating_light"},
      {{"clock", "event", "warning", "Pelmor: clock", "b"}, "high", "warning"},
      {{"updates", "open", "info", "Pelmor: updates", "b"}, "default", "information_source"},
      {{"x", "event", "", "Pelmor: x", ""}, "default", "information_source"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(n->Notify(base::Context::Background(), c.a)) << c.a.title;
  }
  // The count is asserted first because the loop indexes both lists by i. Each Notify waits for
  // its answer, so requests are recorded in the order of the cases.
  ASSERT_EQ(seen_.size(), std::size(cases));
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    EXPECT_EQ(seen_[i].method, "POST");
    EXPECT_EQ(seen_[i].path, "/pelmor-topic");
    EXPECT_EQ(seen_[i].title, cases[i].a.title);
    EXPECT_EQ(seen_[i].priority, cases[i].priority) << i;
    EXPECT_EQ(seen_[i].tags, cases[i].tags) << i;
    EXPECT_EQ(seen_[i].body, cases[i].a.body);  // the key is not sent; an empty body stays empty
    EXPECT_EQ(seen_[i].content_type, "text/plain; charset=utf-8");
  }
}

TEST_F(NtfyTest, AStatusOutside2xxIsAnError) {
  status_ = 500;
  const std::string url = server_.Url("/t");
  base::Status s = Ntfy(url)->Notify(base::Context::Background(), {"k", "event", "info", "t", "b"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ntfy " + url + ": 500 Internal Server Error");
  // A success other than 200, to show that the whole 2xx range passes.
  status_ = 204;
  EXPECT_TRUE(Ntfy(url)->Notify(base::Context::Background(), {"k", "event", "info", "t", "b"}));
}

TEST(Ntfy, TheCallersDeadlineBoundsASilentEndpoint) {
  auto release = base::WithCancel(base::Context::Background());
  http::testing::TestServer slow([&](http::Request&) {
    release.first.WaitFor(std::chrono::seconds(20));
    return http::Response::Text(200, "");
  });
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  base::Status s = Ntfy(slow.Url("/t"))->Notify(ctx, {"k", "event", "info", "t", "b"});
  cancel();
  // Well under both the notifier's own 10 seconds and the handler's 20, so the caller's 300
  // milliseconds must have ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Frees the handler before the assertion that may leave the test, so the server is not torn down
  // with a request still waiting.
  release.second();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kErrDeadlineExceeded)) << s.error().message();
}

TEST(Ntfy, NothingListening) {
  base::Status s = Ntfy("http://127.0.0.1:1/t")
                       ->Notify(base::Context::Background(), {"k", "event", "", "t", ""});
  ASSERT_FALSE(s);
  // rfind from position 0 matches only at the start; the reason that follows the prefix is left
  // open.
  EXPECT_EQ(s.error().message().rfind("Post \"http://127.0.0.1:1/t\": ", 0), 0u)
      << s.error().message();
}

}  // namespace
}  // namespace pelmor::notify
