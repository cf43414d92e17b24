// Frames of the control channel: a 4-byte big-endian length, then that many bytes of JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/guestfirmware/stream.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestfirmware {

// The largest body either end sends or accepts: 8 MiB.
inline constexpr size_t kMaxFrameBody = 8 << 20;

// Sends `body` as one frame in a single write. A body over the cap fails with
// "guestfirmware: frame too large (N bytes)" and nothing is written. Callers serialise writes.
// `written` (when given) counts the bytes that went out, so that a caller whose context ended
// can tell an untouched stream from one whose framing a half-written frame broke.
base::Status WriteFrame(const base::Context& ctx, Stream& stream, std::string_view body,
                        size_t* written = nullptr);

// Reads one frame's body. The end of the stream before a header's first byte, or after a whole
// header before the body's first byte, is kErrEOF; an end inside a header or body is
// kErrUnexpectedEOF. A length over the cap fails with the "frame too large" error, leaving the
// body unread.
base::Result<std::string> ReadFrame(const base::Context& ctx, Stream& stream);

}  // namespace pelmor::guestfirmware
