#include "agent/guestfirmware/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "base/task_group.h"
#include "base/wake.h"
#include "testing/socket_pair.h"

namespace pelmor::guestfirmware {
namespace {

using namespace std::chrono_literals;

// A server on one end of a socket pair, run on its own thread; the test is the client.
class ServerTest : public ::testing::Test {
 protected:
  void Start(
      DispatchFunc dispatch, ActPredicate is_act = [](std::string_view) { return false; }) {
    auto [a, b] = testing::StreamSocketPair();
    ASSERT_GE(a, 0);
    port_ = std::make_unique<FdStream>(a, "port");
    client_ = std::make_unique<FdStream>(b, "client");
    client_fd_ = b;
    dispatch_ = std::move(dispatch);
    is_act_ = std::move(is_act);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    result_ = std::async(std::launch::async,
                         [this] { return ServeFrames(ctx_, *port_, dispatch_, is_act_); });
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (client_) client_->Close();
    if (result_.valid()) result_.wait();
  }

  void Send(std::string_view body) {
    ASSERT_TRUE(WriteFrame(base::Context::Background(), *client_, body));
  }
  void Send(uint64_t id, std::string verb, std::string payload = "") {
    Send(*base::EncodeJson(Request{id, std::move(verb), {std::move(payload)}}));
  }
  std::string Receive() {
    auto body = ReadFrame(base::Context::Background(), *client_);
    EXPECT_TRUE(body) << body.error().message();
    return body ? *body : "";
  }
  base::Status Finish() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }

  std::unique_ptr<FdStream> port_, client_;
  int client_fd_ = -1;  // owned by client_
  DispatchFunc dispatch_;
  ActPredicate is_act_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::future<base::Status> result_;
};

TEST_F(ServerTest, ResultsErrorsAndNeither) {
  Start([](const base::Context&, std::string_view verb, const base::RawJson& payload) {
    if (verb == "echo") return Outcome{base::Result<std::string>(payload.text), std::nullopt};
    if (verb == "both") return Outcome{base::Result<std::string>("1"), base::Error("it broke")};
    if (verb == "unencodable") {
      return Outcome{base::Result<std::string>(base::Fail(base::Error("json: unsupported value"))),
                     std::nullopt};
    }
    return Outcome::None();
  });
  Send(1, "echo", R"({"a":1})");
  EXPECT_EQ(Receive(), R"({"id":1,"payload":{"a":1}})");
  Send(2, "both");
  EXPECT_EQ(Receive(), R"({"id":2,"error":"it broke"})");
  Send(3, "none");
  EXPECT_EQ(Receive(), R"({"id":3})");
  Send(4, "unencodable");
  EXPECT_EQ(Receive(), R"({"id":4,"error":"json: unsupported value"})");
  // The client closing between frames is a clean end.
  client_->Close();
  EXPECT_TRUE(Finish());
}

TEST_F(ServerTest, ActsRunOneAfterTheOtherWhileBesideVerbsAndCancelsAnswerAtOnce) {
  base::Wake first_entered, release_first;
  std::atomic<int> acts_running{0}, most_at_once{0};
  Start(
      [&](const base::Context& ctx, std::string_view verb, const base::RawJson&) {
        if (verb == "read") return Outcome::Of(std::string("fresh"));
        int now = ++acts_running;
        most_at_once = std::max(most_at_once.load(), now);
        if (verb == "act1") {
          first_entered.Notify();
          release_first.Wait(ctx);
        }
        --acts_running;
        return Outcome::Of(std::string(verb));
      },
      [](std::string_view verb) { return verb != "read"; });
  Send(1, "act1");
  first_entered.Wait(base::Context::Background());
  Send(2, "act2");
  Send(3, "read");
  EXPECT_EQ(Receive(), R"({"id":3,"payload":"fresh"})");
  Send(4, "cancel", R"({"id":99})");
  EXPECT_EQ(Receive(), R"({"id":4})");
  release_first.Notify();
  EXPECT_EQ(Receive(), R"({"id":1,"payload":"act1"})");
  EXPECT_EQ(Receive(), R"({"id":2,"payload":"act2"})");
  EXPECT_EQ(most_at_once.load(), 1);
}

TEST_F(ServerTest, CancelEndsTheRunningHandlersContext) {
  Start([](const base::Context& ctx, std::string_view, const base::RawJson&) {
    ctx.Wait();
    return Outcome::Failed(ctx.Err().error());
  });
  Send(7, "slow");
  Send(8, "cancel", R"({"id":7})");
  // The cancel's own answer and the cancelled request's, in whichever order they finish.
  std::vector<std::string> got{Receive(), Receive()};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(R"({"id":8})",
                                                   R"({"id":7,"error":"context canceled"})"));
}

TEST_F(ServerTest, AnOlderRequestWithTheSameIdLeavesTheNewersCancelInPlace) {
  base::Wake release_older;
  std::atomic<int> started{0};
  Start([&](const base::Context& ctx, std::string_view verb, const base::RawJson&) {
    ++started;
    if (verb == "older") {
      release_older.Wait(base::Context::Background());
      return Outcome::Of(std::string("older"));
    }
    ctx.Wait();
    return Outcome::Failed(ctx.Err().error());
  });
  Send(5, "older");
  Send(5, "newer");
  while (started < 2) std::this_thread::sleep_for(1ms);
  release_older.Notify();
  EXPECT_EQ(Receive(), R"({"id":5,"payload":"older"})");
  Send(6, "cancel", R"({"id":5})");
  std::vector<std::string> got{Receive(), Receive()};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(R"({"id":6})",
                                                   R"({"id":5,"error":"context canceled"})"));
}

TEST_F(ServerTest, AnOversizeResponseIsAnsweredWithAShortError) {
  Start([](const base::Context&, std::string_view, const base::RawJson&) {
    return Outcome::Of(std::string(kMaxFrameBody, 'x'));
  });
  Send(9, "big");
  // Matchers rather than a regular expression, which GoogleTest on Windows reads more simply.
  EXPECT_THAT(Receive(),
              ::testing::AllOf(::testing::StartsWith(
                                   R"({"id":9,"error":"guestfirmware: frame too large (83886)"),
                               ::testing::EndsWith(" bytes)\"}")));
  Send(10, "big");
  EXPECT_THAT(Receive(), ::testing::StartsWith(R"({"id":10,"error":)"));
}

TEST_F(ServerTest, EndingTheContextDrainsAndClosesThePortAfterTheReply) {
  base::Wake entered, release;
  Start([&](const base::Context&, std::string_view, const base::RawJson&) {
    entered.Notify();
    release.Wait(base::Context::Background());
    return Outcome::Of(std::string("done"));
  });
  Send(1, "work");
  entered.Wait(base::Context::Background());
  cancel_();
  // A request sent now is never read.
  Send(2, "work");
  std::this_thread::sleep_for(50ms);
  release.Notify();
  EXPECT_EQ(Receive(), R"({"id":1,"payload":"done"})");
  // Then the port closes: the client sees the end of the stream.
  auto next = ReadFrame(base::Context::Background(), *client_);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(kErrEOF)) << next.error().message();
  base::Status result = Finish();
  ASSERT_FALSE(result);
  // The context's end, or the read that the closing cut short.
  EXPECT_TRUE(result.error().Is(base::kErrCanceled) || result.error().Is(kErrClosed))
      << result.error().message();
}

TEST_F(ServerTest, HandlerThreadsAreReusedYetNoRequestWaitsForAnother) {
  // Thread ids come back after a join; a thread's own counter starts at zero on every thread.
  std::atomic<int> on_a_used_thread = 0;
  auto [gate, release] = base::WithCancel(base::Context::Background());
  Start([&, gate = gate](const base::Context&, std::string_view verb, const base::RawJson&) {
    thread_local int served_here = 0;
    if (served_here++ > 0) ++on_a_used_thread;
    if (verb == "hold") (void)gate.WaitFor(1h);
    return Outcome::None();
  });
  constexpr int kRequests = 40;
  for (int id = 1; id <= kRequests; ++id) {
    Send(id, "ping");
    EXPECT_EQ(Receive(), fmt::format(R"({{"id":{}}})", id));
  }
  EXPECT_GT(on_a_used_thread.load(), kRequests / 2);
  // Each held request keeps its thread; the one after them still gets one of its own at once.
  for (int id = 100; id < 105; ++id) Send(id, "hold");
  Send(200, "ping");
  EXPECT_EQ(Receive(), R"({"id":200})");
  release();
  for (int i = 0; i < 5; ++i) EXPECT_THAT(Receive(), ::testing::StartsWith(R"({"id":10)"));

  // Idle threads do not hold the server up when the client goes away.
  const auto closed = std::chrono::steady_clock::now();
  client_->Close();
  EXPECT_TRUE(Finish());
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
}

TEST_F(ServerTest, RequestsBeyondTheCapAreRefusedAtOnceYetCancelsAreCarriedOut) {
  std::atomic<size_t> entered = 0;
  base::Wake all_in;
  Start([&](const base::Context& ctx, std::string_view verb, const base::RawJson&) {
    if (verb == "quick") return Outcome::Of(std::string("ok"));
    if (++entered == kMaxRunningRequests) all_in.Notify();
    ctx.Wait();  // until its cancel, or the server's end
    return Outcome::Failed(base::Error("stopped"));
  });
  for (uint64_t id = 1; id <= kMaxRunningRequests; ++id) Send(id, "work");
  ASSERT_TRUE(all_in.Wait(base::Context::Background()));

  Send(1000, "work");
  EXPECT_EQ(Receive(),
            R"x({"id":1000,"error":"guestfirmware: too many requests in flight (64)"})x");
  EXPECT_EQ(entered.load(), kMaxRunningRequests);

  // At the cap a cancel still reaches the request it names.
  Send(1001, std::string(kCancelVerb), R"({"id":1})");
  std::set<std::string> answers = {Receive(), Receive()};
  EXPECT_EQ(answers, (std::set<std::string>{R"({"id":1001})", R"({"id":1,"error":"stopped"})"}));

  // Its slot frees once its reply is written; a request racing that may still be refused.
  std::string reply;
  for (uint64_t id = 2000; id < 2100; ++id) {
    Send(id, "quick");
    reply = Receive();
    if (reply.find("too many") == std::string::npos) break;
  }
  EXPECT_THAT(reply, ::testing::AllOf(::testing::StartsWith(R"({"id":20)"),
                                      ::testing::EndsWith(R"(,"payload":"ok"})")));
  // The handlers end before what they use goes.
  cancel_();
  (void)Finish();
}

// A reply that nobody will read must not hold the server: on the virtio port a write waits
// until a host comes back, and the reply of the host that left would go to the next one.
TEST_F(ServerTest, RepliesStillBeingWrittenWhenTheHostLeavesAreDropped) {
  base::Wake answering;
  Start([&](const base::Context&, std::string_view, const base::RawJson&) {
    answering.Notify();
    return Outcome::Of(std::string(4 << 20, 'x'));  // far more than the socket holds
  });
  Send(1, "big");
  ASSERT_TRUE(answering.Wait(base::Context::Background()));
  // The host leaves without reading: the server sees the end of its requests.
  testing::ShutdownWrite(client_fd_);
  ASSERT_EQ(result_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result_.get());
}

TEST_F(ServerTest, StreamEndsAndBadFramesStopTheServer) {
  struct Case {
    std::string bytes;
    std::string want;  // "" for a clean end
  } cases[] = {
      {"", ""},
      {std::string("\x00\x00", 2), "unexpected EOF"},
      {std::string("\x00\x00\x00\x05{\"id", 7), "unexpected EOF"},
      {std::string("\x00\x80\x00\x01", 4), "guestfirmware: frame too large (8388609 bytes)"},
      {std::string("\x00\x00\x00\x02{]", 6),
       "invalid character ']' looking for beginning of "
       "object key string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Start([](const base::Context&, std::string_view, const base::RawJson&) {
      return Outcome::None();
    });
    ASSERT_TRUE(client_->Write(base::Context::Background(), c.bytes));
    client_->Close();
    base::Status result = Finish();
    if (c.want.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want);
    }
    TearDown();
  }
}

}  // namespace
}  // namespace pelmor::guestfirmware
