// A Stream over a file descriptor: a socket or the guest's virtio port.
#pragma once

#include <string>

#include "agent/guestfirmware/stream.h"
#include "base/connection.h"

namespace pelmor::guestfirmware {

class FdStream : public Stream {
 public:
  // Takes ownership of fd; `name` goes into error texts ("read /dev/virtio-ports/x: ...").
  FdStream(int fd, std::string name);
  explicit FdStream(base::Connection connection) : connection_(std::move(connection)) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override;
  base::Result<size_t> ReadWhenReady(const base::Context& ctx, std::span<char> buffer) override;
  base::Status Write(const base::Context& ctx, std::string_view data,
                     size_t* written = nullptr) override;
  // Wakes every waiting read and write, then closes the descriptor itself: on the virtio port
  // only closing it tells QEMU that nobody takes the host's bytes any more.
  void Close() override { connection_.Close(); }

 private:
  base::Connection connection_;
};

}  // namespace pelmor::guestfirmware
