#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "agent/nic/dhcp_conn.h"
#include "agent/nic/fingerprint.h"
#include "base/mailbox.h"
#include "base/pollable_fd.h"
#include "base/task_group.h"

namespace pelmor::nic {
namespace {

using base::internal::PollableFd;

constexpr size_t kQueue = 16;
constexpr size_t kDatagram = 1600;

std::string hostPort(const std::string& addr, uint16_t port) {
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}

base::Result<std::unique_ptr<PollableFd>> openSocket(const std::string& addr, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  base::UniqueFd owned(fd);
  const int on = 1;
  std::vector<base::Error> errs;
  for (int opt : {SO_REUSEADDR, SO_BROADCAST}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &on, sizeof on) != 0) {
      errs.push_back(base::Error::FromErrno(errno, "setsockopt"));
    }
  }
  if (!errs.empty()) {
    std::string text;
    for (const base::Error& e : errs) text += (text.empty() ? "" : "\n") + e.message();
    return base::Fail(base::Error::Wrapping(text, errs));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    return base::Fail(base::Errorf("bind: invalid address {}", addr));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "bind"));
  }
  return std::make_unique<PollableFd>(std::move(owned), "udp " + hostPort(addr, port));
}

class udpConn final : public dhcpConn {
 public:
  udpConn(LANAddrReader lan_addr, std::string dev, uint16_t server_port, uint16_t client_port)
      : lan_addr_(std::move(lan_addr)),
        dev_(std::move(dev)),
        server_port_(server_port),
        client_port_(client_port) {}
  ~udpConn() override { Close(); }

  base::Status bind(const std::string& addr) {
    closeSockets();
    addr_ = addr;
    if (addr.empty()) return {};
    const struct {
      std::string host;
      uint16_t port;
    } wanted[] = {{addr, 0}, {"0.0.0.0", client_port_}, {addr, client_port_}};
    // The wildcard port before the address's own: when the machine's DHCP client holds the
    // port, the error names the socket it holds.
    for (const auto& w : wanted) {
      base::Result<std::unique_ptr<PollableFd>> s = openSocket(w.host, w.port);
      if (!s) {
        closeSockets();
        addr_.clear();
        return base::Fail(
            base::Wrapf(s.error(), "nic: dhcp socket on {}", hostPort(w.host, w.port)));
      }
      sockets_.push_back(std::move(*s));
    }
    for (auto& s : sockets_) readers_.Go([this, fd = s.get()] { read(*fd); });
    return {};
  }

  base::Status send(const std::string& payload) override {
    const std::string now = lan_addr_(dev_);
    if (now != addr_) {
      if (base::Status b = bind(now); !b) return b;
    }
    if (sockets_.empty()) return {};
    // The message goes out alone: the decoy is a need of the Windows socket layer only.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_port_);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (::sendto(sockets_.front()->fd(), payload.data(), payload.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return base::Fail(base::Error::FromErrno(
          errno, "write",
          sockets_.front()->name() + "->255.255.255.255:" + std::to_string(server_port_)));
    }
    return {};
  }

  base::Result<std::string> recv(const base::Context& ctx, base::SteadyTime deadline) override {
    auto got = got_.ReceiveUntil(deadline, ctx);
    if (got) return std::move(*got);
    if (got.error() == base::WaitEnd::kContextDone) return base::Fail(ctx.Err().error());
    return base::Fail(base::Error(base::kErrDeadlineExceeded));
  }

  void Close() override { closeSockets(); }

 private:
  void closeSockets() {
    for (auto& s : sockets_) s->Close();
    readers_.Wait();
    sockets_.clear();
  }

  // Offers each datagram without waiting: a full queue drops it.
  void read(PollableFd& fd) {
    const base::Context bg = base::Context::Background();
    for (;;) {
      base::internal::Operation op(fd, "read");
      if (!op.status()) return;
      if (!fd.WaitReady(bg, POLLIN, base::SteadyTime::max(), "read")) return;
      std::string buf(kDatagram, '\0');
      const ssize_t n = ::recv(fd.fd(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      buf.resize(static_cast<size_t>(n));
      got_.Post(std::move(buf));
    }
  }

  LANAddrReader lan_addr_;
  std::string dev_;
  uint16_t server_port_;
  uint16_t client_port_;
  std::string addr_;
  base::Mailbox<std::string> got_{kQueue};
  std::vector<std::unique_ptr<PollableFd>> sockets_;
  base::TaskGroup readers_;
};

}  // namespace

DHCPOpener linuxDHCPOpener(LANAddrReader lan_addr, uint16_t server_port, uint16_t client_port) {
  return
      [lan_addr = std::move(lan_addr), server_port, client_port](
          const base::Context&, const std::string& dev) -> base::Result<std::unique_ptr<dhcpConn>> {
        auto conn = std::make_unique<udpConn>(lan_addr, dev, server_port, client_port);
        if (base::Status b = conn->bind(lan_addr(dev)); !b) return base::Fail(b.error());
        return std::unique_ptr<dhcpConn>(std::move(conn));
      };
}

DHCPOpener LinuxDHCPOpener(const Inventory& inventory) {
  return linuxDHCPOpener([&inventory](const std::string& dev) { return LANAddr(inventory, dev); });
}

DHCPOpener ThisSystemDHCPOpener(const Inventory& inventory) { return LinuxDHCPOpener(inventory); }

}  // namespace pelmor::nic
