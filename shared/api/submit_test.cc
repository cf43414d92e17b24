#include "shared/api/submit.h"

#include <gtest/gtest.h>

#include <thread>

#include "shared/api/unix_socket.h"
#include "testing/temp_dir.h"

namespace pelmor::api {
namespace {

// The server side of these tests is the agent's own (agent/host); here Submit meets a bare
// listener that answers as a script says, to pin the client's own edge cases.
class SubmitTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.Path("admin.sock");
};

TEST_F(SubmitTest, NothingListeningIsNoAgent) {
  auto o = Submit(base::Context::Background(), dir_.Path("none.sock"), {"", "status", ""});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(kErrNoAgent));
  EXPECT_TRUE(o.error().IsNotExist());
  EXPECT_EQ(o.error().message().rfind("nothing answers on the admin socket: dial unix ", 0), 0u)
      << o.error().message();
}

TEST_F(SubmitTest, EmptyPathIsNoAgent) {
  auto o = Submit(base::Context::Background(), "", {"", "status", ""});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(kErrNoAgent));
}

// Runs `serve` on the one connection a listener at path_ accepts.
template <typename F>
std::jthread ServeOnce(const std::string& path, F serve) {
  auto l = UnixListener::Listen(path);
  EXPECT_TRUE(l) << l.error().message();
  return std::jthread([l = std::make_shared<UnixListener>(std::move(*l)), serve] {
    auto c = l->Accept(base::Context::Background());
    if (c) serve(*c);
  });
}

TEST_F(SubmitTest, HangUpWithoutOutcome) {
  auto server = ServeOnce(
      path_, [](UnixConn& c) { (void)c.ReadJsonValue(base::Context::Background(), 1 << 20); });
  auto o = Submit(base::Context::Background(), path_, {"", "status", ""});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(kErrNoOutcome)) << o.error().message();
}

TEST_F(SubmitTest, SendsOneLineAndReadsTheOutcome) {
  std::string got;
  auto server = ServeOnce(path_, [&got](UnixConn& c) {
    got = *c.ReadJsonValue(base::Context::Background(), 1 << 20);
    // Split across writes, as a slow peer may send it.
    (void)c.WriteAll(base::Context::Background(), R"({"id":"1","sta)");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)c.WriteAll(base::Context::Background(), "te\":\"failed\",\"detail\":\"no\"}\n");
  });
  auto o = Submit(base::Context::Background(), path_, {"1", "stop", ""});
  server.join();
  EXPECT_EQ(got, "{\"id\":\"1\",\"kind\":\"stop\"}\n");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, Failed("1", "no"));
}

// A server that refuses answers before it reads and closes: a directive too long for the
// socket's buffer then meets a broken pipe, and the refusal is still the outcome.
TEST_F(SubmitTest, AnOutcomeSentBeforeTheDirectiveWasReadIsStillRead) {
  auto server = ServeOnce(path_, [](UnixConn& c) {
    (void)c.WriteAll(base::Context::Background(),
                     R"({"id":"","state":"failed","detail":"too many"})"
                     "\n");
    c.Close();
  });
  auto o = Submit(base::Context::Background(), path_,
                  {"7", "status", "\"" + std::string(8 << 20, 'x') + "\""});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, Failed("", "too many"));
}

TEST_F(SubmitTest, GarbledOutcome) {
  auto server = ServeOnce(path_, [](UnixConn& c) {
    (void)c.ReadJsonValue(base::Context::Background(), 1 << 20);
    (void)c.WriteAll(base::Context::Background(), "nope\n");
  });
  auto o = Submit(base::Context::Background(), path_, {"", "status", ""});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(),
            "reading the outcome: invalid character 'o' in literal null (expecting 'u')");
}

TEST_F(SubmitTest, DeadlineBoundsASilentAgent) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto server = ServeOnce(path_, [stop](UnixConn& c) {
    (void)c.ReadJsonValue(base::Context::Background(), 1 << 20);
    while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto o = Submit(ctx, path_, {"", "status", ""});
  *stop = true;
  cancel();
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(base::kErrDeadlineExceeded)) << o.error().message();
}

}  // namespace
}  // namespace pelmor::api
