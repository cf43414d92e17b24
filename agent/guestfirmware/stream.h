// The byte stream the control channel runs over: the guest's virtio port or the host's socket.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace pelmor::guestfirmware {

// Reports the end of the stream at a frame boundary: the peer went away cleanly.
inline constexpr base::Sentinel kErrEOF{"EOF"};
// The stream ended inside a frame's header or body.
inline constexpr base::Sentinel kErrUnexpectedEOF{"unexpected EOF"};
// The port was closed under a waiting read (Go's os.ErrClosed).
inline constexpr base::Sentinel kErrClosed{"file already closed"};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
  // Writes all of data, or fails.
  virtual base::Status Write(std::string_view data) = 0;
  // Closes the stream; a Read waiting on another thread returns an error. Safe to call twice.
  virtual void Close() = 0;
};

}  // namespace pelmor::guestfirmware
