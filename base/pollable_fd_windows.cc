// WSAPoll with wake-up sockets, rather than event objects: WSAPoll is level-triggered for any
// number of waiting threads, as poll(2) is on Linux, so one reader, many writers and Close share
// a socket as they do there. WSAEventSelect records readiness once per socket and its records
// are consumed by whichever thread looks first, which would need a dispatcher of our own to share.
// WSAPoll waits on sockets only: Close and a context's cancellation wake it through a UDP socket
// on loopback that sends itself a byte.
#include <cerrno>

#include "base/pollable_fd.h"
#include "base/win32_sockets.h"

namespace pelmor::base::internal {
namespace {

// A UDP socket connected to itself: a byte sent to it keeps it readable until it is read.
class WakeSocket {
 public:
  WakeSocket() : socket_(win32::NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
    if (socket_ == INVALID_SOCKET) return;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&self), length) != 0) {
      ::closesocket(socket_);
      socket_ = INVALID_SOCKET;
    }
  }
  ~WakeSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  SOCKET get() const { return socket_; }
  void Signal() const {
    char one = 1;
    ::send(socket_, &one, 1, 0);
  }
  void Drain() const {
    char sink[64];
    while (::recv(socket_, sink, sizeof sink, 0) > 0) {
    }
  }

 private:
  SOCKET socket_;
};

// Reads away what the peer sent and nobody will read, so that the close is the end of the stream
// for the peer and not a reset. Bounded, for a peer that keeps writing.
void DropUnread(SOCKET socket) {
  char sink[4096];
  for (int i = 0; i < 256; ++i) {
    if (::recv(socket, sink, sizeof sink, 0) <= 0) return;
  }
}

}  // namespace

const short kReadable = POLLRDNORM;
const short kWritable = POLLWRNORM;

// A wake-up socket per thread for the context's cancellation, as the Linux half's eventfd.
struct ThreadWake {
  WakeSocket socket;
};

ThreadWake& thisThreadWake() {
  thread_local ThreadWake wake;
  return wake;
}

void Signal(ThreadWake& wake) { wake.socket.Signal(); }
void Drain(ThreadWake& wake) { wake.socket.Drain(); }

struct PollableFd::ClosedEvent {
  WakeSocket socket;
};

PollableFd::PollableFd(UniqueFd fd, std::string name)
    : fd_(std::move(fd)), closed_event_(std::make_unique<ClosedEvent>()), name_(std::move(name)) {
  if (fd_.valid()) {
    u_long non_blocking = 1;
    ::ioctlsocket(win32::AsSocket(fd_.get()), FIONBIO, &non_blocking);
  }
}

PollableFd::~PollableFd() { Close(); }

PollableFd::Polled PollableFd::PollOnce(short events, ThreadWake& wake, int timeout_ms) {
  WSAPOLLFD fds[3] = {{win32::AsSocket(fd_.get()), events, 0},
                      {closed_event_->socket.get(), POLLRDNORM, 0},
                      {wake.socket.get(), POLLRDNORM, 0}};
  ULONG count = 1;
  if (fds[1].fd != INVALID_SOCKET) count = 2;
  if (count == 2 && fds[2].fd != INVALID_SOCKET) count = 3;
  if (::WSAPoll(fds, count, timeout_ms) == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    return {.error = err == WSAEINTR ? EINTR : win32::ErrnoOf(err)};
  }
  return {.ready = fds[0].revents != 0, .closed = count >= 2 && fds[1].revents != 0};
}

void PollableFd::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (closed_event_->socket.get() != INVALID_SOCKET) {
      closed_event_->socket.Signal();
    } else if (fd_.valid()) {
      // Without the wake-up socket, a shutdown still wakes a poll on a connected socket.
      ::shutdown(win32::AsSocket(fd_.get()), SD_BOTH);
    }
  }
  left_.wait(lock, [this] { return active_ == 0; });
  if (fd_.valid()) {
    SOCKET socket = win32::AsSocket(fd_.release());
    DropUnread(socket);
    ::closesocket(socket);
  }
}

}  // namespace pelmor::base::internal
