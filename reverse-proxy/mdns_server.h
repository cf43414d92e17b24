// The running mDNS responder: answers queries for one zone on the household interfaces,
// announces the zone when it starts and to an interface that comes back, and says goodbye for
// what leaves. Its sockets are served by an Asio loop on a thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "reverse-proxy/mdns_socket.h"
#include "reverse-proxy/mdns_zone.h"

namespace pelmor::reverseproxy {

inline constexpr std::size_t kMdnsPacketLimit = 1400;  // fits an Ethernet frame with headers

class MdnsServer {
 public:
  // Joins the group on each of `ifaces` that exists now, starts answering and announces every
  // record of `zone` twice, one second apart.
  static base::Result<std::unique_ptr<MdnsServer>> Start(MdnsSocket v4,
                                                         std::optional<MdnsSocket> v6,
                                                         MdnsZone zone,
                                                         std::vector<std::string> ifaces,
                                                         base::Logf log);
  // Stops without goodbyes; Close says them.
  ~MdnsServer();
  MdnsServer(const MdnsServer&) = delete;
  MdnsServer& operator=(const MdnsServer&) = delete;

  // Stops answering, after goodbyes for every record `successor` does not publish (for every
  // record when it is null). Called once.
  void Close(const MdnsServer* successor);

  // Looks the interfaces up again: one that came back (a new index) is joined and announced to.
  void Refresh();

  const MdnsZone& zone() const;

  class Impl;

 private:
  explicit MdnsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor::reverseproxy
