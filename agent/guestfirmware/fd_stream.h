// A Stream over a file descriptor: a socket, a pipe or a character device.
#pragma once

#include <atomic>
#include <string>

#include "agent/guestfirmware/stream.h"

namespace pelmor::guestfirmware {

class FdStream : public Stream {
 public:
  // Takes ownership of fd; `name` goes into error texts ("read /dev/virtio-ports/x: ...").
  FdStream(int fd, std::string name);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  base::Result<size_t> Read(std::span<char> buffer) override;
  base::Status Write(std::string_view data) override;
  void Close() override;

 private:
  int fd_;
  // Wakes a Read blocked in poll() when Close is called from another thread.
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  bool socket_ = false;  // a read can then try without blocking before it polls
  std::string name_;
};

}  // namespace pelmor::guestfirmware
