// The byte stream the control channel runs over: the guest's virtio port or the host's socket.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestfirmware {

// Reports the end of the stream at a frame boundary: the peer went away cleanly.
inline constexpr const base::Sentinel& kErrEOF = base::kErrEOF;
// The stream ended inside a frame's header or body.
inline constexpr const base::Sentinel& kErrUnexpectedEOF = base::kErrUnexpectedEOF;
// The stream was closed under a waiting read or write.
inline constexpr const base::Sentinel& kErrClosed = base::kErrClosed;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the stream. Ends with `ctx`.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) = 0;
  // As Read, for a reader whose last read took all there was: a stream that can wait for bytes
  // before it tries (a descriptor) does so, sparing a try that would only find none.
  virtual base::Result<size_t> ReadWhenReady(const base::Context& ctx, std::span<char> buffer) {
    return Read(ctx, buffer);
  }
  // Writes all of data, or fails; ends with `ctx`. `written` (when given) counts what went out.
  virtual base::Status Write(const base::Context& ctx, std::string_view data,
                             size_t* written = nullptr) = 0;
  // Closes the stream: a Read or Write waiting on another thread returns an error, and Close
  // returns once they have. Safe to call twice; never from inside a Read or Write.
  virtual void Close() = 0;
};

}  // namespace pelmor::guestfirmware
