// Frames of the control channel: a 4-byte big-endian length, then that many bytes of JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/guestfirmware/stream.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestfirmware {

// The largest body either end sends or accepts: 8 MiB.
inline constexpr size_t kMaxFrameBody = 8 << 20;

// Sends `body` as one frame (a small one in a single write). A body over the cap fails with
// "guestfirmware: frame too large (N bytes)" and nothing is written. Callers serialise writes.
// `written` (when given) counts the bytes that went out, so that a caller whose context ended
// can tell an untouched stream from one whose framing a half-written frame broke.
base::Status WriteFrame(const base::Context& ctx, Stream& stream, std::string_view body,
                        size_t* written = nullptr);

// The whole frame (header included) of the request {id, verb, payload}, where `payload` is JSON
// this system's encoder wrote (compact and valid; empty for none): the bytes WriteFrame sends for
// EncodeJson(Request{id, verb, payload}), built with a single copy of the payload, which may be
// megabytes. A body over the cap fails with the "frame too large" error.
base::Result<std::string> RequestFrame(uint64_t id, std::string_view verb,
                                       std::string_view payload);

// Reads one frame's body. The end of the stream before a header's first byte, or after a whole
// header before the body's first byte, is kErrEOF; an end inside a header or body is
// kErrUnexpectedEOF. A length over the cap fails with the "frame too large" error, leaving the
// body unread.
base::Result<std::string> ReadFrame(const base::Context& ctx, Stream& stream);

// Reads the frames of one stream through a buffer of its own: a frame whose bytes have arrived
// costs one read however it was cut up on the way, and a read that finds the stream empty waits
// for bytes before it tries. Ends of stream and the cap fail as ReadFrame's. A call that its
// context ends in the middle of a frame keeps what it has read, and the next call carries on
// from there: callers that take turns at reading share one reader. One caller at a time.
class FrameReader {
 public:
  explicit FrameReader(Stream& stream) : stream_(stream) {}
  base::Result<std::string> Next(const base::Context& ctx);

 private:
  // Room for many small frames at once; a body larger than this is read straight into place.
  static constexpr size_t kBufferBytes = 32 << 10;

  base::Result<size_t> fill(const base::Context& ctx, std::span<char> into);

  Stream& stream_;
  std::unique_ptr<char[]> buffer_;  // taken at the first read
  size_t begin_ = 0, end_ = 0;      // the bytes read and not yet handed out
  // A body too large for the buffer, as far as it has come.
  std::optional<std::string> body_;
  size_t body_got_ = 0;
  // The last read took less than it had room for: the stream had nothing more at that moment.
  bool drained_ = false;
};

}  // namespace pelmor::guestfirmware
