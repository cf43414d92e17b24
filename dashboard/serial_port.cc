#include "dashboard/serial_port.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <utility>

#include "base/context_wait.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/mailbox.h"
#include "base/unique_fd.h"
#include "dashboard/tokens.h"

namespace pelmor::dashboard {
namespace {

using namespace std::chrono_literals;

// An id is the first 16 hex characters of a fresh secret.
constexpr size_t kIdLength = 16;
// Outcome lines: a first buffer of 64 KiB that may grow to 1 MiB, line feed included.
constexpr size_t kLineStart = 64 << 10;
constexpr size_t kLineMax = 1 << 20;
// How often to look again while the device says its host end is not connected. The virtio
// console reports that as POLLHUP, which poll cannot wait past, so this is a bounded retry.
constexpr base::Duration kHostRetry = 25ms;

// One outcome, or nullopt when the stream ended without one; it has room for that one item.
using Slot = base::Mailbox<std::optional<api::DirectiveOutcome>>;

// Waits until the device would take bytes, or says it is merely full (the write's own wait then
// blocks properly), or `until` passes, or `ctx` ends; the write that follows reports why.
void awaitHost(const base::Context& ctx, int fd, base::SteadyTime until) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p.revents & POLLOUT) != 0 || (p.revents & POLLHUP) == 0) return;
    const base::SteadyTime now = std::chrono::steady_clock::now();
    if (now >= until || !ctx.WaitFor(std::min<base::Duration>(kHostRetry, until - now))) return;
  }
}

}  // namespace

struct SerialPort::Stream {
  explicit Stream(base::Connection c) : conn(std::move(c)) {}

  base::Connection conn;
  // The directives written on this stream whose outcomes have not come; guarded by the port's
  // mu_.
  std::map<std::string, std::shared_ptr<Slot>> wait;

  // The write lock and the reader's start, apart from mu_ so that a write that waits for the
  // host never holds up registering, matching or the reader's end.
  std::mutex gate_mu;
  std::condition_variable changed;
  bool writing = false;
  // A frame went out whole, so the host end is connected. Until then the device reads as ended
  // at once, and a reader that believed it would fail directives the host is about to receive.
  bool written = false;
  // The reader is done (or the port is going away): nothing more is written here.
  bool ended = false;
};

base::Result<base::Connection> OpenAdminDevice(const std::string& path) {
  base::UniqueFd fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd.valid()) {
    if (errno == ENOENT) return base::Fail(base::Error(kErrNoAdminPort));
    return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  return base::Connection(std::move(fd), path);
}

SerialPort::SerialPort(Options options) : options_(std::move(options)) {}

SerialPort::SerialPort(std::string path)
    : SerialPort([&path] {
        Options options;
        options.path = std::move(path);
        return options;
      }()) {}

SerialPort::~SerialPort() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    stream = f_;
  }
  if (stream) retire(stream);
  readers_.Wait();
}

base::Result<api::DirectiveOutcome> SerialPort::Submit(const base::Context& ctx, api::Directive d) {
  if (d.id.empty()) {
    base::Result<std::string> secret = NewSecret();
    if (!secret) return base::Fail(secret.error());
    d.id = secret->substr(0, kIdLength);
  }
  base::Result<std::string> json = base::EncodeJson(d);
  if (!json) return base::Fail(json.error());
  const std::string frame = "\n" + *json + "\n";

  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    base::Result<std::shared_ptr<Stream>> current = currentStream();
    if (!current) return base::Fail(current.error());
    stream = *current;
    stream->wait[d.id] = slot;
  }
  if (base::Status written = writeFrame(ctx, *stream, frame); !written) {
    forget(stream, d.id);
    return base::Fail(base::Wrapf(written.error(), "write to the admin port"));
  }
  std::optional<std::optional<api::DirectiveOutcome>> got = slot->Receive(ctx);
  if (!got) {
    // Written: the host still carries it out, and its outcome is dropped when it comes.
    forget(stream, d.id);
    return base::Fail(ctx.Err().error());
  }
  if (!*got) return base::Fail(base::Error(kErrAdminPortClosed));
  return std::move(**got);
}

base::Result<std::shared_ptr<SerialPort::Stream>> SerialPort::currentStream() {
  if (f_) return f_;
  base::Result<base::Connection> conn =
      options_.open ? options_.open() : OpenAdminDevice(options_.path);
  if (!conn) return base::Fail(conn.error());
  f_ = std::make_shared<Stream>(std::move(*conn));
  readers_.Go([this, stream = f_] { read(stream); });
  return f_;
}

base::Status SerialPort::writeFrame(const base::Context& ctx, Stream& stream,
                                    std::string_view frame) {
  const base::SteadyTime until = std::chrono::steady_clock::now() + options_.write_bound;
  {
    base::ContextWait wait(stream.gate_mu, stream.changed, ctx);
    if (auto end = wait.Until(until, [&] { return !stream.writing || stream.ended; })) {
      if (*end == base::WaitEnd::kDeadline) {
        return base::Fail(
            base::Wrapf(base::Error(base::kErrTimeout), "write {}", stream.conn.name()));
      }
      return ctx.Err();
    }
    if (stream.ended) return base::Fail(base::Error(kErrAdminPortClosed));
    stream.writing = true;
  }
  awaitHost(ctx, stream.conn.fd(), until);
  stream.conn.SetWriteDeadline(until);
  base::Status written = stream.conn.WriteAll(ctx, frame);
  {
    std::lock_guard lock(stream.gate_mu);
    stream.writing = false;
    if (written) stream.written = true;
  }
  stream.changed.notify_all();
  return written;
}

void SerialPort::read(const std::shared_ptr<Stream>& stream) {
  bool start;
  {
    std::unique_lock lock(stream->gate_mu);
    stream->changed.wait(lock, [&] { return stream->written || stream->ended; });
    start = !stream->ended;
  }
  if (start) {
    base::LineReader lines(stream->conn, kLineStart, kLineMax);
    const base::Context background = base::Context::Background();
    for (base::Result<std::string> line = lines.Next(background); line;
         line = lines.Next(background)) {
      base::Result<api::DirectiveOutcome> outcome = base::DecodeJson<api::DirectiveOutcome>(*line);
      // The host's answer to a line it could not read carries no id: nobody waits for it.
      if (!outcome || outcome->id.empty()) continue;
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mu_);
        if (auto it = stream->wait.find(outcome->id); it != stream->wait.end()) {
          slot = std::move(it->second);
          stream->wait.erase(it);
        }
      }
      if (slot) slot->Post(std::move(*outcome));
    }
  }
  retire(stream);
}

void SerialPort::retire(const std::shared_ptr<Stream>& stream) {
  std::map<std::string, std::shared_ptr<Slot>> waiters;
  {
    std::lock_guard lock(mu_);
    // A stream fails only its own directives, and only while it is the current one.
    if (f_ == stream) {
      waiters.swap(stream->wait);
      f_.reset();
    }
  }
  for (auto& [id, slot] : waiters) slot->Post(std::nullopt);
  {
    std::lock_guard lock(stream->gate_mu);
    stream->ended = true;
  }
  stream->changed.notify_all();
  stream->conn.Close();
}

void SerialPort::forget(const std::shared_ptr<Stream>& stream, const std::string& id) {
  std::lock_guard lock(mu_);
  stream->wait.erase(id);
}

}  // namespace pelmor::dashboard
