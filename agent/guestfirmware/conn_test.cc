#include "agent/guestfirmware/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "base/context.h"
#include "base/json.h"
#include "testing/fake_clock.h"
#include "testing/socket_pair.h"

namespace pelmor::guestfirmware {
namespace {

using namespace std::chrono_literals;

// The guest's end of a socket pair, driven by the test: it reads the requests the Conn writes and
// answers them when and how the test says.
class FakeGuest {
 public:
  explicit FakeGuest(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  // The next request's raw body.
  std::string NextBody() {
    base::Result<std::string> body = ReadFrame(base::Context::Background(), *stream_);
    EXPECT_TRUE(body) << body.error().message();
    return body.value_or("");
  }
  Request Next() {
    base::Result<Request> request = base::DecodeJson<Request>(NextBody());
    EXPECT_TRUE(request);
    return request.value_or(Request{});
  }
  // Reads the next request and, when it is a cancel, the one after it.
  Request NextCall() {
    Request request = Next();
    return request.verb == kCancelVerb ? Next() : request;
  }
  void Answer(uint64_t id, std::string payload = "", std::string error = "") {
    Response response{id, std::move(error), base::RawJson{std::move(payload)}};
    SendRaw(base::EncodeJson(response).value());
  }
  void SendRaw(std::string_view body) {
    ASSERT_TRUE(WriteFrame(base::Context::Background(), *stream_, body));
  }
  void Close() { stream_->Close(); }
  Stream& stream() { return *stream_; }
  // Whether the host end has closed the stream.
  bool SeesEnd() { return !ReadFrame(base::Context::Background(), *stream_); }

 private:
  std::unique_ptr<Stream> stream_;
};

struct Channel {
  testing::FakeClock clock;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<FakeGuest> guest;
  int guest_fd = -1;  // owned by `guest`; kept to see what the host has queued

  explicit Channel(base::Time now = testing::FakeClock::kDefaultStart) : clock(now) {
    auto [a, b] = testing::StreamSocketPair();
    conn = std::make_unique<Conn>(std::make_unique<FdStream>(a, "host"), clock);
    guest = std::make_unique<FakeGuest>(std::make_unique<FdStream>(b, "guest"));
    guest_fd = b;
  }

  Stream& guest_stream() { return guest->stream(); }
  // Bytes the host has written that the guest has not read yet.
  int Queued() const { return testing::QueuedBytes(guest_fd); }

  // A first exchange, so that the guest counts as alive.
  void Greet() {
    auto call = std::async(std::launch::async,
                           [&] { return conn->Call(base::Context::Background(), "hello"); });
    guest->Answer(guest->Next().id, R"({"capabilities":["hello"]})");
    ASSERT_TRUE(call.get());
  }

  // A call that runs into a short deadline while the guest reads it and stays silent.
  // A call the guest reads and never answers. The deadline leaves room for the call to be written
  // first even on a loaded machine: a call that times out before it is sent never reaches the
  // fake guest, which would then wait for it forever.
  base::Status Miss(std::string_view verb) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 250ms);
    auto call = std::async(std::launch::async, [&] { return conn->Call(ctx, verb); });
    EXPECT_EQ(guest->NextCall().verb, verb);
    base::Status status = call.get();
    cancel();
    return status;
  }
};

base::Time AtNanos(int64_t ns) { return base::Time(base::Duration(ns)); }

TEST(ConnTest, ConcurrentCallsAreMatchedById) {
  Channel ch;
  std::vector<std::future<std::string>> calls;
  for (std::string verb : {"app.list", "os.state", "cert.read"}) {
    calls.push_back(std::async(std::launch::async, [&ch, verb] {
      std::string reply;
      base::Status status = ch.conn->Call(base::Context::Background(), verb, kNone, reply);
      return status ? reply : "error: " + status.error().message();
    }));
  }
  std::vector<Request> requests;
  for (int i = 0; i < 3; ++i) requests.push_back(ch.guest->Next());
  // Answered in the reverse order of arrival, each with its own verb as the payload.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    ch.guest->Answer(it->id, base::EncodeJson(it->verb).value());
  }
  EXPECT_EQ(calls[0].get(), "app.list");
  EXPECT_EQ(calls[1].get(), "os.state");
  EXPECT_EQ(calls[2].get(), "cert.read");
}

#if defined(__linux__)
// The threads of this process, as Linux lists them.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(ConnTest, ALoneCallReadsItsOwnAnswerWithoutAThreadOfTheConns) {
  Channel ch;
  // The count with one thread of the test's own, taken once a thread has been started, so that
  // the runtime's helpers (a sanitizer's) are already there.
  size_t with_one = 0;
  std::async(std::launch::async, [&] { with_one = Threads(); }).get();
  auto call = std::async(std::launch::async, [&] {
    std::string reply;
    base::Status status = ch.conn->Call(base::Context::Background(), "hello", kNone, reply);
    return status ? reply : "error: " + status.error().message();
  });
  Request request = ch.guest->Next();
  EXPECT_EQ(Threads(), with_one);  // the caller's, and no reader beside it
  ch.guest->Answer(request.id, R"("hi")");
  EXPECT_EQ(call.get(), "hi");
}
#endif

TEST(ConnTest, ACallerThatLeavesMidFrameHandsTheRestToTheNextCaller) {
  Channel ch;
  ch.Greet();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto first =
      std::async(std::launch::async, [&, ctx = ctx] { return ch.conn->Call(ctx, "app.health"); });
  Request a = ch.guest->Next();
  auto second = std::async(std::launch::async, [&] {
    std::string reply;
    base::Status status = ch.conn->Call(base::Context::Background(), "os.state", kNone, reply);
    return status ? reply : "error: " + status.error().message();
  });
  Request b = ch.guest->Next();
  // Half of the second call's answer arrives while the first call still reads, and the first
  // call's deadline passes: the second takes over the read where it stopped.
  std::string body = base::EncodeJson(Response{b.id, "", base::RawJson{R"("running")"}}).value();
  std::string frame = std::string{0, 0, 0, static_cast<char>(body.size())} + body;
  ASSERT_TRUE(ch.guest_stream().Write(base::Context::Background(), frame.substr(0, 10)));
  EXPECT_EQ(first.get().error().message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ch.guest->Next().verb, kCancelVerb);
  ASSERT_TRUE(ch.guest_stream().Write(base::Context::Background(), frame.substr(10)));
  EXPECT_EQ(second.get(), "running");
  (void)a;
}

TEST(ConnTest, IdsStartAtTheWallClockPlusOneAndTravelExactly) {
  // Not representable as a double: an id that went through floating point would come out changed.
  Channel ch(AtNanos(1700000000123456789));
  auto first = std::async(std::launch::async, [&] {
    return ch.conn->Call(base::Context::Background(), "os.system", kNone);
  });
  std::string body = ch.guest->NextBody();
  EXPECT_EQ(body, R"({"id":1700000000123456790,"verb":"os.system"})");
  ch.guest->Answer(1700000000123456790, R"("/nix/store/x")");
  ASSERT_TRUE(first.get());

  // A call abandoned at its deadline is followed by a cancel under the next id.
  ASSERT_EQ(ch.Miss("app.list").error().message(), "context deadline exceeded");
  ch.guest->Answer(1700000000123456791);  // late, dropped
  auto third = std::async(std::launch::async, [&] {
    return ch.conn->Call(base::Context::Background(), "os.state", kNone);
  });
  EXPECT_EQ(ch.guest->NextBody(),
            R"({"id":1700000000123456792,"verb":"cancel","payload":{"id":1700000000123456791}})");
  EXPECT_EQ(ch.guest->NextBody(), R"({"id":1700000000123456793,"verb":"os.state"})");
  ch.guest->Answer(1700000000123456793);
  EXPECT_TRUE(third.get());
}

TEST(ConnTest, CancelOfAnAbandonedCallNamesItsId) {
  Channel ch(AtNanos(1700000000000000000));
  ch.Greet();  // id ...001
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto call = std::async(std::launch::async, [&] { return ch.conn->Call(ctx, "data.backup"); });
  EXPECT_EQ(ch.guest->Next().id, 1700000000000000002u);
  cancel();
  EXPECT_EQ(call.get().error().message(), "context canceled");
  EXPECT_EQ(ch.guest->NextBody(),
            R"({"id":1700000000000000003,"verb":"cancel","payload":{"id":1700000000000000002}})");
}

TEST(ConnTest, LargestIdsDecodeExactly) {
  base::Result<Response> response =
      base::DecodeJson<Response>(R"({"id":18446744073709551615,"payload":{}})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->id, 18446744073709551615u);
  EXPECT_EQ(base::EncodeJson(Request{18446744073709551615u, "hello", {}}).value(),
            R"({"id":18446744073709551615,"verb":"hello"})");
}

TEST(ConnTest, ThirdDeadlineMissWithinAMinuteDeclaresTheChannelDown) {
  Channel ch;
  ch.Greet();
  // A call with no deadline of its own, waiting all along: it learns why the channel died.
  auto waiting = std::async(std::launch::async, [&] {
    return ch.conn->Call(base::Context::Background(), "data.backup.result");
  });
  ch.guest->Next();

  EXPECT_EQ(ch.Miss("drbd.status").error().message(), "context deadline exceeded");
  ch.clock.Advance(20s);
  EXPECT_EQ(ch.Miss("app.health").error().message(), "context deadline exceeded");
  // A success between the misses clears nothing.
  auto ok = std::async(std::launch::async,
                       [&] { return ch.conn->Call(base::Context::Background(), "os.state"); });
  ch.guest->Answer(ch.guest->NextCall().id);
  ASSERT_TRUE(ok.get());
  ch.clock.Advance(39s);

  base::Status third = ch.Miss("sys.resources");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "guestfirmware: control channel down: context deadline exceeded (3 calls unanswered "
            "within 1m0s: drbd.status, app.health, sys.resources)");
  EXPECT_TRUE(third.error().Is(kErrChannelDown));
  EXPECT_TRUE(third.error().Is(base::kErrDeadlineExceeded));

  base::Status other = waiting.get();
  EXPECT_EQ(other.error().message(),
            "guestfirmware: control channel down: 3 calls unanswered within 1m0s: drbd.status, "
            "app.health, sys.resources");
  EXPECT_TRUE(other.error().Is(kErrChannelDown));
  // No cancel for the third miss: the host closed the stream instead.
  EXPECT_TRUE(ch.guest->SeesEnd());

  // Later calls fail at once, without the guest.
  base::Status later = ch.conn->Call(base::Context::Background(), "hello");
  EXPECT_EQ(later.error().message(), other.error().message());
}

TEST(ConnTest, MissesAgeOutAtExactlyTheWindow) {
  Channel ch;
  ch.Greet();
  EXPECT_FALSE(ch.Miss("a").error().Is(kErrChannelDown));
  ch.clock.Advance(30s);
  EXPECT_FALSE(ch.Miss("b").error().Is(kErrChannelDown));
  ch.clock.Advance(30s);  // "a" is now 60 s old and no longer counts
  EXPECT_FALSE(ch.Miss("c").error().Is(kErrChannelDown));
  ch.clock.Advance(29s);
  base::Status down = ch.Miss("d");
  EXPECT_TRUE(down.error().Is(kErrChannelDown));
  EXPECT_NE(down.error().message().find("3 calls unanswered within 1m0s: b, c, d"),
            std::string::npos);
}

TEST(ConnTest, PlainCancellationsAndSilenceBeforeTheFirstFrameAreNoMisses) {
  Channel ch;
  // The guest has sent nothing yet: no miss, and no cancel request either.
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 250ms);
    auto call = std::async(std::launch::async, [&] { return ch.conn->Call(ctx, "hello"); });
    EXPECT_EQ(ch.guest->Next().verb, "hello");  // a cancel here would fail this
    EXPECT_EQ(call.get().error().message(), "context deadline exceeded");
  }
  ch.Greet();
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto call = std::async(std::launch::async, [&] { return ch.conn->Call(ctx, "data.backup"); });
    ch.guest->NextCall();
    cancel();
    EXPECT_EQ(call.get().error().message(), "context canceled");
    EXPECT_EQ(ch.guest->Next().verb, "cancel");
  }
  EXPECT_FALSE(ch.Miss("x").error().Is(kErrChannelDown));
  EXPECT_FALSE(ch.Miss("y").error().Is(kErrChannelDown));
  EXPECT_TRUE(ch.Miss("z").error().Is(kErrChannelDown));
}

TEST(ConnTest, AGuestErrorLeavesTheChannelUsable) {
  Channel ch;
  auto failing = std::async(std::launch::async, [&] {
    int reply = 7;
    base::Status status = ch.conn->Call(base::Context::Background(), "storage.grow",
                                        base::RawJson{R"({"size":0})"}, reply);
    return std::pair(status, reply);
  });
  // Both an error and a payload: the error wins and the payload is ignored.
  ch.guest->Answer(ch.guest->Next().id, "42", "storage.grow: need a size");
  auto [status, reply] = failing.get();
  EXPECT_EQ(status.error().message(), "storage.grow: need a size");
  EXPECT_FALSE(status.error().Is(kErrChannelDown));
  EXPECT_EQ(reply, 7);

  auto next = std::async(std::launch::async, [&] {
    int reply = 7;
    base::Status status = ch.conn->Call(base::Context::Background(), "x", kNone, reply);
    return std::pair(status, reply);
  });
  Request request = ch.guest->Next();
  ch.guest->Answer(request.id + 1000, "1");  // nobody waits for this id: dropped
  ch.guest->Answer(request.id);              // no payload: the reply is left alone
  auto [next_status, next_reply] = next.get();
  EXPECT_TRUE(next_status);
  EXPECT_EQ(next_reply, 7);
}

TEST(ConnTest, AReplyThatDoesNotDecodeLeavesTheChannelUsable) {
  Channel ch;
  auto call = std::async(std::launch::async, [&] {
    bool reply = false;
    return ch.conn->Call(base::Context::Background(), "app.active", kNone, reply);
  });
  ch.guest->Answer(ch.guest->Next().id, R"("yes")");
  base::Status status = call.get();
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().Is(kErrChannelDown));
  auto again = std::async(std::launch::async,
                          [&] { return ch.conn->Call(base::Context::Background(), "hello"); });
  ch.guest->Answer(ch.guest->Next().id);
  EXPECT_TRUE(again.get());
}

TEST(ConnTest, TheEndOfTheStreamFailsWaitingAndLaterCalls) {
  Channel ch;
  auto waiting = std::async(std::launch::async,
                            [&] { return ch.conn->Call(base::Context::Background(), "hello"); });
  ch.guest->Next();
  ch.guest->Close();
  base::Status status = waiting.get();
  EXPECT_EQ(status.error().message(), "guestfirmware: control channel down: EOF");
  EXPECT_TRUE(status.error().Is(kErrChannelDown));
  EXPECT_EQ(ch.conn->Call(base::Context::Background(), "hello").error().message(),
            "guestfirmware: control channel down: EOF");
  // A context that has ended says so before anything else.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ch.conn->Call(ctx, "hello").error().message(), "context canceled");
}

TEST(ConnTest, CloseFailsEveryWaitingCall) {
  Channel ch;
  auto waiting = std::async(std::launch::async,
                            [&] { return ch.conn->Call(base::Context::Background(), "hello"); });
  ch.guest->Next();
  ch.conn->Close();
  EXPECT_TRUE(waiting.get().error().Is(kErrChannelDown));
  EXPECT_TRUE(ch.conn->Call(base::Context::Background(), "hello").error().Is(kErrChannelDown));
}

TEST(ConnTest, AMalformedFrameFromTheGuestDownsTheChannel) {
  Channel ch;
  auto waiting = std::async(std::launch::async,
                            [&] { return ch.conn->Call(base::Context::Background(), "hello"); });
  ch.guest->Next();
  ch.guest->SendRaw(R"({"id":"one"})");
  base::Status status = waiting.get();
  EXPECT_TRUE(status.error().Is(kErrChannelDown));
}

TEST(ConnTest, AnOversizeRequestWritesNothingAndDownsTheChannel) {
  Channel ch;
  auto waiting = std::async(std::launch::async,
                            [&] { return ch.conn->Call(base::Context::Background(), "hello"); });
  Request first = ch.guest->Next();
  base::Status big =
      ch.conn->Call(base::Context::Background(), "app.render", std::string(kMaxFrameBody, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kErrChannelDown));
  EXPECT_EQ(big.error().message().rfind(
                "guestfirmware: control channel down: guestfirmware: frame too large (", 0),
            0u);
  EXPECT_TRUE(waiting.get().error().Is(kErrChannelDown));
  EXPECT_TRUE(ch.guest->SeesEnd());  // nothing of the big frame arrived
  (void)first;
}

// The time a call may take beyond its deadline: the cancel's own short budget and a loaded
// machine's scheduling.
constexpr auto kLateness = 1s;

TEST(ConnTest, AGuestThatStopsReadingHoldsNoCallerPastItsDeadline) {
  Channel ch;
  ch.Greet();
  // From here on the guest reads nothing. A call with a large argument fills the stream and
  // stays in the middle of its frame, holding the writer's turn.
  auto stuck = std::async(std::launch::async, [&] {
    return ch.conn->Call(base::Context::Background(), "app.stage", std::string(4 << 20, 'x'));
  });
  std::vector<std::string> verbs = {"drbd.status", "app.health", "sys.resources"};
  std::vector<base::Status> misses;
  for (const std::string& verb : verbs) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return ch.conn->Call(ctx, verb); });
    ASSERT_EQ(call.wait_for(300ms + kLateness), std::future_status::ready) << verb;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + kLateness);
    misses.push_back(call.get());
  }
  EXPECT_EQ(misses[0].error().message(), "context deadline exceeded");
  EXPECT_EQ(misses[1].error().message(), "context deadline exceeded");
  // Each counted as a miss: the third declares the channel down ...
  EXPECT_EQ(misses[2].error().message(),
            "guestfirmware: control channel down: context deadline exceeded (3 calls unanswered "
            "within 1m0s: drbd.status, app.health, sys.resources)");
  // ... and closing the stream frees the writer that was stuck on it.
  ASSERT_EQ(stuck.wait_for(kLateness), std::future_status::ready);
  base::Status first = stuck.get();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrChannelDown)) << first.error().message();
}

TEST(ConnTest, AWriteCutMidFrameDownsTheChannel) {
  Channel ch;
  ch.Greet();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return ch.conn->Call(ctx, "app.stage", std::string(4 << 20, 'x'));
  });
  // The guest reads nothing, so once bytes are queued the write is stuck inside its 4 MiB frame
  // (encoding it can take longer than any fixed deadline on a loaded, instrumented build).
  while (ch.Queued() == 0) std::this_thread::sleep_for(1ms);
  cancel();
  ASSERT_EQ(call.wait_for(kLateness), std::future_status::ready);
  // Half a frame went out: the stream has lost its framing and cannot be used again.
  base::Status got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "guestfirmware: control channel down: context canceled");
  EXPECT_TRUE(got.error().Is(kErrChannelDown));
  auto [bounded, release] = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(ch.conn->Call(bounded, "hello").error().Is(kErrChannelDown));
}

}  // namespace
}  // namespace pelmor::guestfirmware
