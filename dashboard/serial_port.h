// The admin port's guest end: the virtio serial device whose host end the host agent serves.
// Frames of "\n", one JSON directive, "\n" go out; one JSON outcome per line comes back, in any
// order, matched by id.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/task_group.h"
#include "base/time.h"
#include "dashboard/admin_port.h"

namespace pelmor::dashboard {

inline constexpr std::string_view kDefaultAdminPortPath = "/dev/virtio-ports/pelmor.admin";

class SerialPort final : public AdminPort {
 public:
  using Opener = std::function<base::Result<base::Connection>()>;
  struct Options {
    std::string path = std::string(kDefaultAdminPortPath);
    // How to open the stream; the device at `path` when unset.
    Opener open;
    // The longest one frame may wait to go out: while the host end is not connected the device
    // takes no bytes, and a caller must not wait for a host that may never come.
    base::Duration write_bound = std::chrono::seconds(10);
  };

  explicit SerialPort(Options options);
  // The device at `path`.
  explicit SerialPort(std::string path);
  // Closes the stream (failing every waiter) and joins its reader.
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  base::Result<api::DirectiveOutcome> Submit(const base::Context& ctx, api::Directive d) override;

  struct Stream;

 private:
  // The open stream, opening the device (and starting its reader) when none is; under mu_.
  base::Result<std::shared_ptr<Stream>> currentStream();
  // Writes one frame whole under the stream's write lock, waiting at most write_bound.
  base::Status writeFrame(const base::Context& ctx, Stream& stream, std::string_view frame);
  // The stream's only reader: hands each outcome to its waiter until reading ends.
  void read(const std::shared_ptr<Stream>& stream);
  // Fails every waiter of `stream` and forgets it, if it is still the current stream.
  void retire(const std::shared_ptr<Stream>& stream);
  void forget(const std::shared_ptr<Stream>& stream, const std::string& id);

  const Options options_;
  // Guards f_ and the waiters of the current stream; never held while a caller waits.
  std::mutex mu_;
  std::shared_ptr<Stream> f_;
  base::TaskGroup readers_;  // last: joined before the members it uses go
};

// Opens the admin port device for reading and writing without creating it, non-blocking:
// kErrNoAdminPort when nothing is at `path`.
base::Result<base::Connection> OpenAdminDevice(const std::string& path);

}  // namespace pelmor::dashboard
