/*
 * Sends an A question to the mDNS group on each interface it could join and returns the first
 * matching address as text. The question is repeated every 250 ms until an answer comes or the
 * context ends. Between questions the code sleeps in poll, which wakes for a datagram, the next
 * question or the context's deadline.
 */
#include "reverse-proxy/mdns_ask.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "reverse-proxy/dns_message.h"
#include "reverse-proxy/mdns_socket.h"

namespace pelmor::reverseproxy {
namespace {

constexpr auto kAskAgain = std::chrono::milliseconds(250);

std::vector<unsigned> indexesOf(const std::vector<std::string>& ifaces) {
  std::vector<unsigned> out;
  if (ifaces.empty()) {
    if (struct if_nameindex* all = ::if_nameindex()) {
      // The array ends with an entry whose index is 0.
      for (struct if_nameindex* i = all; i->if_index != 0; ++i) out.push_back(i->if_index);
      ::if_freenameindex(all);
    }
    return out;
  }
  for (const std::string& name : ifaces) {
    // A name with no interface behind it is skipped; the others are still asked.
    if (unsigned index = InterfaceIndex(name); index != 0) out.push_back(index);
  }
  return out;
}

std::string answerIn(const DnsMessage& m, const DnsName& name) {
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const DnsRecord& r : *section) {
      const auto* a = std::get_if<ARecord>(&r.data);
      // A TTL of 0 is a goodbye: the address is being withdrawn and must not be taken as an
      // answer.
      if (a == nullptr || r.ttl == 0 || !(r.name == name)) continue;
      char text[INET_ADDRSTRLEN];
      return inet_ntop(AF_INET, a->addr.data(), text, sizeof text);
    }
  }
  return {};
}

}  // namespace

std::string askLAN(const base::Context& ctx, const std::vector<std::string>& ifaces,
                   const std::string& name) {
  auto socket = MdnsSocket::Open(AF_INET);
  if (!socket) return {};
  const std::vector<unsigned> indexes = indexesOf(ifaces);
  std::vector<unsigned> joined;
  for (unsigned index : indexes) {
    if (socket->Join(index)) joined.push_back(index);
  }
  const DnsName wanted = DnsName::FromDotted(name);
  DnsMessage query;
  query.questions.push_back({wanted, kTypeA, kClassIN});
  auto wire = EncodeDnsMessage(query);
  if (!wire || joined.empty()) return {};
  auto next_ask = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_ask) {
      for (unsigned index : joined) (void)socket->SendGroup(*wire, index);
      next_ask = now + kAskAgain;
    }
    auto until = next_ask;
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    pollfd p{socket->fd(), POLLIN, 0};
    // The wait is cut to whole milliseconds, so 0.4 ms left would become 0 and spin, and a
    // negative value would make poll block without end; hence at least 1.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 1))) <= 0) continue;
    while (auto d = socket->Receive()) {
      // The socket can also receive from interfaces that were not asked.
      if (std::find(joined.begin(), joined.end(), d->ifindex) == joined.end()) continue;
      auto m = ParseDnsMessage(d->bytes);
      // Other hosts' questions arrive in the same group.
      if (!m || !m->IsResponse()) continue;
      if (std::string addr = answerIn(*m, wanted); !addr.empty()) return addr;
    }
  }
  return {};
}

}  // namespace pelmor::reverseproxy
