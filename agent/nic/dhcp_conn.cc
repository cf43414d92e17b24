/*
 * Carries the client's messages over a set of UDP sockets that follows the adapter's address.
 * Opening binds the sockets the layout lists, and each send first reads the address again and
 * rebinds if it changed. One reader task per socket posts what arrives to a shared queue, from
 * which recv takes it. The readers touch only their own socket and the queue, so the socket list
 * and the address need no lock while one caller at a time uses the transport.
 */
#include "agent/nic/dhcp_conn.h"

#include <cerrno>

#include "base/mailbox.h"
#include "base/task_group.h"

namespace pelmor::nic {
namespace internal {
namespace {

using base::internal::PollableFd;

// Shared by all sockets of one transport, and not emptied by a rebind.
constexpr size_t kQueue = 16;
// A longer datagram is cut to this size by the Linux read and skipped by the Windows one.
constexpr size_t kDatagram = 1600;

class udpConn final : public dhcpConn {
 public:
  udpConn(LANAddrReader lan_addr, UDPLayout layout, std::string dev, uint16_t server_port,
          uint16_t client_port)
      : lan_addr_(std::move(lan_addr)),
        layout_(std::move(layout)),
        dev_(std::move(dev)),
        server_port_(server_port),
        client_port_(client_port) {}
  ~udpConn() override { Close(); }

  base::Status bind(const std::string& addr) {
    // The old sockets go first, even when the new address is empty.
    closeSockets();
    addr_ = addr;
    if (addr.empty()) return {};
    for (const UDPLayout::Socket& wanted : layout_.sockets) {
      const std::string host = wanted.wildcard ? "0.0.0.0" : addr;
      const uint16_t port = wanted.client_port ? client_port_ : 0;
      base::Result<std::unique_ptr<PollableFd>> s = dhcpSocket(host, port);
      if (!s) {
        closeSockets();
        // Forgetting the address makes the next send bind again. Were it kept, that send would see
        // no change, find no sockets and report success.
        addr_.clear();
        return base::Fail(base::Wrapf(s.error(), "nic: dhcp socket on {}", hostPort(host, port)));
      }
      // Kept in the layout's order, since `tx` and `decoy` are indexes into this list.
      sockets_.push_back(std::move(*s));
    }
    // Readers start once all sockets are bound. Their raw pointers hold because closeSockets waits
    // for them before it frees the sockets.
    for (auto& s : sockets_) readers_.Go([this, fd = s.get()] { read(*fd); });
    return {};
  }

  base::Status send(const std::string& payload) override {
    const std::string now = lan_addr_(dev_);
    if (now != addr_) {
      if (base::Status b = bind(now); !b) return b;
    }
    // Without an address, sending succeeds silently: the exchange listens for its usual wait and
    // the next try looks for an address again.
    if (sockets_.empty()) return {};
    if (layout_.decoy >= 0) {
      base::Status d = broadcastFrom(*sockets_[layout_.decoy], decoy(payload), server_port_);
      if (!d) return base::Fail(base::Wrapf(d.error(), "decoy"));
    }
    return broadcastFrom(*sockets_[layout_.tx], payload, server_port_);
  }

  base::Result<std::string> recv(const base::Context& ctx, base::SteadyTime deadline) override {
    auto got = got_.ReceiveUntil(deadline, ctx);
    if (got) return std::move(*got);
    if (got.error() == base::WaitEnd::kContextDone) return base::Fail(ctx.Err().error());
    return base::Fail(base::Error(base::kErrDeadlineExceeded));
  }

  // Runs twice in an exchange, from its closer and from the destructor; the second call finds
  // nothing left to close.
  void Close() override { closeSockets(); }

 private:
  void closeSockets() {
    // The order matters: closing ends the readers, waiting lets them leave, and only then are the
    // sockets freed. Waiting first would hang on readers that have no deadline.
    for (auto& s : sockets_) s->Close();
    readers_.Wait();
    sockets_.clear();
  }

  // Offers each datagram without waiting: a full queue drops it. The reader ends with its
  // socket.
  void read(PollableFd& fd) {
    const base::Context bg = base::Context::Background();
    for (;;) {
      base::internal::Operation op(fd, "read");
      if (!op.status()) return;
      if (!fd.WaitReady(bg, base::internal::kReadable, base::SteadyTime::max(), "read")) return;
      std::string buf(kDatagram, '\0');
      const base::internal::Attempt got = readDatagram(fd, buf.data(), buf.size());
      if (got.error == EAGAIN || got.error == EINTR) continue;
      if (got.error != 0) return;
      // Cut to the received length, so that the parser never sees the buffer's unused zeros.
      buf.resize(got.bytes);
      got_.Post(std::move(buf));
    }
  }

  LANAddrReader lan_addr_;
  UDPLayout layout_;
  std::string dev_;
  uint16_t server_port_;
  uint16_t client_port_;
  std::string addr_;
  base::Mailbox<std::string> got_{kQueue};
  std::vector<std::unique_ptr<PollableFd>> sockets_;
  base::TaskGroup readers_;
};

}  // namespace

std::string hostPort(const std::string& addr, uint16_t port) {
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}

base::Error joined(const std::vector<base::Error>& errs) {
  std::string text;
  for (const base::Error& e : errs) text += (text.empty() ? "" : "\n") + e.message();
  return base::Error::Wrapping(text, errs);
}

DHCPOpener udpDHCPOpener(LANAddrReader lan_addr, UDPLayout layout, uint16_t server_port,
                         uint16_t client_port) {
  return
      [lan_addr = std::move(lan_addr), layout = std::move(layout), server_port, client_port](
          const base::Context&, const std::string& dev) -> base::Result<std::unique_ptr<dhcpConn>> {
        auto conn = std::make_unique<udpConn>(lan_addr, layout, dev, server_port, client_port);
        // A failed bind fails the open, but an adapter without an address opens with no sockets.
        if (base::Status b = conn->bind(lan_addr(dev)); !b) return base::Fail(b.error());
        return std::unique_ptr<dhcpConn>(std::move(conn));
      };
}

}  // namespace internal
}  // namespace pelmor::nic
