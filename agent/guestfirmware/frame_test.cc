/*
 * Exercises the frame functions and FrameReader over connected socket pairs, where end a does the
 * writing and end b the reading; the encoding cases need no stream. A write that could fill the
 * socket, or that must come late, runs on a std::jthread declared after the pair, so it is joined
 * before the streams are destroyed. Hand-made headers announce lengths that WriteFrame would
 * refuse, or bodies that do not come in full.
 */
#include "agent/guestfirmware/frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <thread>

#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/protocol.h"
#include "testing/socket_pair.h"

namespace pelmor::guestfirmware {
namespace {

struct Pair {
  std::unique_ptr<FdStream> a, b;
};

Pair SocketPair() {
  auto [a, b] = testing::StreamSocketPair();
  return {std::make_unique<FdStream>(a, "a"), std::make_unique<FdStream>(b, "b")};
}

// Builds the big-endian length by itself, so a wrong byte order in the frame code would show as a
// mismatch. Header(100000) is 0, 1, 134, 160.
std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(FrameTest, RoundTripsBackToBackFrames) {
  Pair p = SocketPair();
  ASSERT_TRUE(WriteFrame(base::Context::Background(), *p.a, R"({"id":1})"));
  // An empty body still sends its 4 header bytes; were they left out, the second read below would
  // return the third frame.
  ASSERT_TRUE(WriteFrame(base::Context::Background(), *p.a, ""));
  ASSERT_TRUE(WriteFrame(base::Context::Background(), *p.a, R"({"id":2})"));
  EXPECT_EQ(*ReadFrame(base::Context::Background(), *p.b), R"({"id":1})");
  EXPECT_EQ(*ReadFrame(base::Context::Background(), *p.b), "");
  EXPECT_EQ(*ReadFrame(base::Context::Background(), *p.b), R"({"id":2})");
}

TEST(FrameTest, ExactlyTheCapIsRead) {
  Pair p = SocketPair();
  std::string body(kMaxFrameBody, 'x');
  // 8 MiB may not fit the socket's buffers, so a write on this thread could block with nobody
  // reading.
  std::jthread writer([&] { ASSERT_TRUE(WriteFrame(base::Context::Background(), *p.a, body)); });
  auto got = ReadFrame(base::Context::Background(), *p.b);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 8388608u);
}

TEST(FrameTest, OneByteOverTheCapIsRefusedBeforeTheBody) {
  Pair p = SocketPair();
  // Only 4 bytes follow the header and end a stays open, so a reader that went for the body before
  // checking the length would wait instead of failing.
  ASSERT_TRUE(p.a->Write(base::Context::Background(), Header(kMaxFrameBody + 1) + "next"));
  auto got = ReadFrame(base::Context::Background(), *p.b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "guestfirmware: frame too large (8388609 bytes)");
  // The body was left unread.
  char rest[4];
  ASSERT_EQ(*p.b->Read(base::Context::Background(), rest), 4u);
  EXPECT_EQ(std::string_view(rest, 4), "next");
}

TEST(FrameTest, OversizeWriteSendsNothingAndLeavesTheStreamIntact) {
  Pair p = SocketPair();
  auto status = WriteFrame(base::Context::Background(), *p.a, std::string(kMaxFrameBody + 10, 'x'));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "guestfirmware: frame too large (8388618 bytes)");
  // A header left behind by the refused write would be read here as the start of this frame.
  ASSERT_TRUE(WriteFrame(base::Context::Background(), *p.a, "{}"));
  EXPECT_EQ(*ReadFrame(base::Context::Background(), *p.b), "{}");
}

TEST(FrameTest, EndOfStreamAtABoundaryVersusInsideAFrame) {
  struct Case {
    std::string bytes;
    const base::Sentinel* want;
  } cases[] = {
      {"", &kErrEOF},
      {Header(5), &kErrEOF},  // a whole header and no body byte
      {Header(5).substr(0, 2), &kErrUnexpectedEOF},
      {Header(5) + "ab", &kErrUnexpectedEOF},
      {Header(100000), &kErrEOF},  // a body larger than the reader's buffer
      {Header(100000) + "ab", &kErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    // Both readers must agree on each ending, though ReadFrame goes by a fresh count for header
    // and body and FrameReader by how many bytes it holds.
    for (bool buffered : {false, true}) {
      Pair p = SocketPair();
      ASSERT_TRUE(p.a->Write(base::Context::Background(), c.bytes));
      // Destroying the writing end is what ends the stream; while it lives, a short frame would
      // leave the reader waiting.
      p.a.reset();
      FrameReader reader(*p.b);
      auto got = buffered ? reader.Next(base::Context::Background())
                          : ReadFrame(base::Context::Background(), *p.b);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message() << " buffered " << buffered;
    }
  }
}

// Counts the reads that reach the stream underneath.
class CountingStream : public Stream {
 public:
  explicit CountingStream(Stream& inner) : inner_(inner) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    ++reads;
    return inner_.Read(ctx, buffer);
  }
  base::Result<size_t> ReadWhenReady(const base::Context& ctx, std::span<char> buffer) override {
    ++reads;
    ++waited_first;
    return inner_.ReadWhenReady(ctx, buffer);
  }
  base::Status Write(const base::Context& ctx, std::string_view data, size_t* written) override {
    return inner_.Write(ctx, data, written);
  }
  void Close() override { inner_.Close(); }
  int reads = 0, waited_first = 0;

 private:
  Stream& inner_;
};

TEST(FrameReaderTest, FramesThatHaveArrivedCostOneReadAndAnEmptyStreamIsWaitedFor) {
  Pair p = SocketPair();
  std::string three;
  for (std::string_view body : {R"({"id":1})", "", R"({"id":2})"}) {
    three += Header(static_cast<uint32_t>(body.size())) + std::string(body);
  }
  // The frames are 12, 4 and 12 bytes. One write of 28 bytes lets the first read take them
  // together, and since that is less than the buffer has room for, it marks the stream as drained.
  ASSERT_TRUE(p.a->Write(base::Context::Background(), three));
  CountingStream counted(*p.b);
  FrameReader reader(counted);
  EXPECT_EQ(*reader.Next(base::Context::Background()), R"({"id":1})");
  EXPECT_EQ(*reader.Next(base::Context::Background()), "");
  EXPECT_EQ(*reader.Next(base::Context::Background()), R"({"id":2})");
  EXPECT_EQ(counted.reads, 1);
  // The stream had nothing more: the next read waits for bytes before it tries.
  std::jthread writer([&] {
    // The pause gives Next time to be waiting before the bytes arrive; the counts below hold in
    // either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(WriteFrame(base::Context::Background(), *p.a, "{}"));
  });
  EXPECT_EQ(*reader.Next(base::Context::Background()), "{}");
  EXPECT_EQ(counted.reads, 2);
  EXPECT_EQ(counted.waited_first, 1);
}

TEST(FrameReaderTest, AFrameCutShortByTheContextIsTakenUpByTheNextCall) {
  // The two sizes take the two routes through Next: a 44-byte frame gathers in the buffer, a
  // 100004-byte one goes to a body of its own. Half is 22 and 50002 bytes, past the header in
  // both.
  for (size_t size : {size_t{40}, size_t{100000}}) {
    Pair p = SocketPair();
    const std::string body(size, 'b');
    const std::string frame = Header(static_cast<uint32_t>(size)) + body;
    const size_t half = frame.size() / 2;
    ASSERT_TRUE(p.a->Write(base::Context::Background(), frame.substr(0, half)));
    FrameReader reader(*p.b);
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    auto cut = reader.Next(ctx);
    cancel();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().Is(base::kErrDeadlineExceeded)) << cut.error().message();
    std::jthread writer([&] {
      // The frame behind it shows that resuming stops at the right byte: one too many or too few
      // would spoil the header of the next.
      ASSERT_TRUE(p.a->Write(base::Context::Background(), frame.substr(half) + Header(2) + "{}"));
    });
    auto whole = reader.Next(base::Context::Background());
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, body) << size;
    EXPECT_EQ(*reader.Next(base::Context::Background()), "{}") << size;
  }
}

TEST(FrameTest, CloseWakesAWaitingRead) {
  Pair p = SocketPair();
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.b->Close();
  });
  auto got = ReadFrame(base::Context::Background(), *p.b);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrClosed));
}

TEST(FrameTest, ARequestFrameIsTheFrameOfTheEncodedRequest) {
  // The ids run up to the 20-digit maximum, and the verbs and payloads hold quotes, markup
  // characters, U+2028 and nested JSON, where two encodings could differ. The empty payload checks
  // that the field is left out.
  const struct {
    uint64_t id;
    std::string verb, payload;
  } cases[] = {
      {1, "hello", ""},
      {18446744073709551615u, "app.stage", base::EncodeJson(std::string("<a & b>\u2028")).value()},
      {7, "odd \"verb\" <x>", R"({"id":5,"list":[1,2,{"k":null}]})"},
      {42, "bin.stage", base::EncodeJson(std::string(100000, 'x')).value()},
  };
  for (const auto& c : cases) {
    const std::string body =
        base::EncodeJson(Request{c.id, c.verb, base::RawJson{c.payload}}).value();
    base::Result<std::string> frame = RequestFrame(c.id, c.verb, c.payload);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(*frame, Header(static_cast<uint32_t>(body.size())) + body) << c.verb;
  }
  // The payload alone is at the cap and the envelope adds 39 bytes, so the limit has to be applied
  // to the whole body.
  base::Result<std::string> big = RequestFrame(1, "app.render", std::string(kMaxFrameBody, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().rfind("guestfirmware: frame too large (", 0), 0u);
}

TEST(ProtocolTest, RecordsEncodeAsTheWireExpects) {
  Request request{18446744073709551615u, "hello", {}};
  EXPECT_EQ(*base::EncodeJson(request), R"({"id":18446744073709551615,"verb":"hello"})");
  // The space after the colon is gone from the encoded text, whereas decoding below keeps the
  // payload as it was written.
  request.payload.text = R"({"name": "x"})";
  EXPECT_EQ(*base::EncodeJson(request),
            R"({"id":18446744073709551615,"verb":"hello","payload":{"name":"x"}})");
  EXPECT_EQ(*base::EncodeJson(Response{7, "", {}}), R"({"id":7})");
  EXPECT_EQ(*base::EncodeJson(Response{7, "boom", {}}), R"({"id":7,"error":"boom"})");
  // This id is above the largest signed 64-bit value and would lose digits as a double.
  auto decoded = base::DecodeJson<Request>(R"({"id":12345678901234567890,"verb":"app.stage",
      "payload":{"a": [1, 2]}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, 12345678901234567890u);
  EXPECT_EQ(decoded->payload.text, R"({"a": [1, 2]})");
}

}  // namespace
}  // namespace pelmor::guestfirmware
