/*
 * Turns message bodies into length-prefixed frames on a Stream and back. WriteFrame puts a header
 * before a finished body, while RequestFrame assembles header and JSON envelope in one string for
 * the caller to send. ReadFrame keeps no state and takes one frame's bytes off the stream, whereas
 * FrameReader may read past a frame and holds the surplus for its next call. Bytes it holds are
 * gone from the stream, so ReadFrame must not be mixed in while some remain.
 */
#include "agent/guestfirmware/frame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace pelmor::guestfirmware {

namespace {

// A body below this goes out behind its header in one write; a larger one is written after the
// header as it stands, since copying it would cost more than the second write.
constexpr size_t kCopiedBody = 64 << 10;

base::Error TooLarge(uint64_t length) {
  return base::Errorf("guestfirmware: frame too large ({} bytes)", length);
}

// Fills buffer completely: kErrEOF when the stream ends before the first byte, kErrUnexpectedEOF
// when it ends after some.
base::Status ReadFull(const base::Context& ctx, Stream& stream, std::span<char> buffer) {
  // A Read may return fewer bytes than asked for, so got carries the position across rounds; an
  // empty buffer succeeds without a read.
  size_t got = 0;
  while (got < buffer.size()) {
    auto n = stream.Read(ctx, buffer.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::Error(got == 0 ? kErrEOF : kErrUnexpectedEOF));
    got += *n;
  }
  return {};
}

}  // namespace

base::Status WriteFrame(const base::Context& ctx, Stream& stream, std::string_view body,
                        size_t* written) {
  if (written) *written = 0;
  if (body.size() > kMaxFrameBody) return base::Fail(TooLarge(body.size()));
  // The cap keeps the length within 32 bits. A body of 300 bytes gives the header bytes 0, 0, 1,
  // 44.
  const auto length = static_cast<uint32_t>(body.size());
  const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  if (body.size() < kCopiedBody) {
    std::string frame;
    frame.reserve(4 + body.size());
    frame.append(header, 4);
    frame.append(body);
    return stream.Write(ctx, frame, written);
  }
  // Both counts start at 0 because the body write is skipped when the header's fails; the sum is
  // reported on failure too.
  size_t head = 0, rest = 0;
  base::Status status = stream.Write(ctx, std::string_view(header, 4), &head);
  if (status) status = stream.Write(ctx, body, &rest);
  if (written) *written = head + rest;
  return status;
}

base::Result<std::string> RequestFrame(uint64_t id, std::string_view verb,
                                       std::string_view payload) {
  base::Result<std::string> verb_text = base::EncodeJson(std::string(verb));
  if (!verb_text) return base::Fail(verb_text.error());
  constexpr std::string_view kId = R"({"id":)", kVerb = R"(,"verb":)", kPayload = R"(,"payload":)";
  std::string frame;
  // 20 digits hold the largest uint64_t id, so the appends below never outgrow the reservation.
  frame.reserve(4 + kId.size() + 20 + kVerb.size() + verb_text->size() + kPayload.size() +
                payload.size() + 1);
  // Holds the header's place until the body's length is known.
  frame.append(4, '\0');
  frame.append(kId).append(std::to_string(id)).append(kVerb).append(*verb_text);
  if (!payload.empty()) frame.append(kPayload).append(payload);
  frame.push_back('}');
  const size_t length = frame.size() - 4;
  if (length > kMaxFrameBody) return base::Fail(TooLarge(length));
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * (3 - i)));
  return frame;
}

base::Result<std::string> ReadFrame(const base::Context& ctx, Stream& stream) {
  std::array<char, 4> header;
  if (auto status = ReadFull(ctx, stream, header); !status) return base::Fail(status.error());
  uint32_t length = 0;
  // Without the cast a signed char of 0x80 would widen to 0xFFFFFF80 and overwrite the bytes
  // gathered before it.
  for (char byte : header) length = (length << 8) | static_cast<uint8_t>(byte);
  if (length > kMaxFrameBody) return base::Fail(TooLarge(length));
  std::string body(length, '\0');
  if (length == 0) return body;
  if (auto status = ReadFull(ctx, stream, body); !status) return base::Fail(status.error());
  return body;
}

base::Result<size_t> FrameReader::fill(const base::Context& ctx, std::span<char> into) {
  base::Result<size_t> n = drained_ ? stream_.ReadWhenReady(ctx, into) : stream_.Read(ctx, into);
  // A failed read leaves the flag as it was. 28 bytes into a 32768-byte span set it; a span filled
  // to the brim clears it, as more may be waiting.
  if (n) drained_ = *n < into.size();
  return n;
}

base::Result<std::string> FrameReader::Next(const base::Context& ctx) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  for (;;) {
    if (body_) {
      std::string& body = *body_;
      // The first round moves over the body bytes that came with the header; later ones find the
      // buffer empty and take 0. For a 100000-byte body behind a full buffer, take is 32764 and
      // 67236 bytes are still to come.
      const size_t take = std::min(end_ - begin_, body.size() - body_got_);
      std::copy_n(buffer_.get() + begin_, take, body.data() + body_got_);
      begin_ += take;
      body_got_ += take;
      if (body_got_ == body.size()) {
        std::string whole = std::move(body);
        body_.reset();
        return whole;
      }
      base::Result<size_t> n =
          fill(ctx, std::span<char>(body.data() + body_got_, body.size() - body_got_));
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(base::Error(body_got_ == 0 ? kErrEOF : kErrUnexpectedEOF));
      body_got_ += *n;
      continue;
    }
    const size_t held = end_ - begin_;
    if (held >= 4) {
      const char* at = buffer_.get() + begin_;
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(at[i]);
      if (length > kMaxFrameBody) return base::Fail(TooLarge(length));
      if (held - 4 >= length) {
        begin_ += 4 + length;
        return std::string(at + 4, length);
      }
      if (4 + size_t{length} > kBufferBytes) {
        begin_ += 4;
        // Every byte is read into place before the body is handed out.
        body_.emplace().resize_and_overwrite(length, [](char*, size_t n) { return n; });
        body_got_ = 0;
        continue;
      }
    }
    // Room at the end for the rest of the frame: what is held moves to the front first.
    if (begin_ > 0) {
      std::copy(buffer_.get() + begin_, buffer_.get() + end_, buffer_.get());
      end_ -= begin_;
      begin_ = 0;
    }
    // The span is not empty here: a frame that reaches this point fits the buffer and is
    // incomplete, so a 0 means the stream ended.
    base::Result<size_t> n = fill(ctx, std::span<char>(buffer_.get() + end_, kBufferBytes - end_));
    if (!n) return base::Fail(n.error());
    if (*n == 0)
      return base::Fail(base::Error(held == 0 || held == 4 ? kErrEOF : kErrUnexpectedEOF));
    end_ += *n;
  }
}

}  // namespace pelmor::guestfirmware
