// What one mDNS responder publishes: the host names with their one address and the registered
// service instances, as DNS records; and the answers those records give to a query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reverse-proxy/dns_message.h"

namespace pelmor::reverseproxy {

inline constexpr std::uint32_t kHostTTL = 120;      // A, AAAA, SRV and NSEC: seconds
inline constexpr std::uint32_t kServiceTTL = 4500;  // PTR and TXT
inline constexpr std::uint32_t kLegacyTTL = 10;     // the most a legacy querier is given

// Records that answer a query: the answers and what a querier will want next.
struct MdnsAnswer {
  std::vector<DnsRecord> answers, additionals;
  bool empty() const { return answers.empty(); }
};

// A query's answers, split by when they go out: unique records at once, shared ones (PTR) after
// a random delay, so that the answers of many responders for one service type do not collide.
struct MdnsReply {
  MdnsAnswer now, later;
  bool unicast = false;  // a question asked for a unicast answer
};

class MdnsZone {
 public:
  // `address` is an IPv4 or IPv6 address; each name is published with it.
  static base::Result<MdnsZone> Make(std::string_view address,
                                     const std::vector<std::string>& names);

  // A service instance `instance` (one label, dots and spaces kept) of `type` ("_mqtt._tcp")
  // under `domain`, pointing at `target` ("host.local.") and `port`, with an empty TXT.
  base::Status Register(std::string_view instance, std::string_view type, std::string_view domain,
                        std::string_view target, std::uint16_t port);

  // Every record, as announced (flush bit on the unique ones).
  const std::vector<DnsRecord>& Records() const { return records_; }

  // The answers to `query` (a query, not a response). Records the querier listed as known with
  // at least half their lifetime left are left out.
  MdnsReply Answer(const DnsMessage& query) const;

 private:
  MdnsZone() = default;
  void add(DnsRecord record);
  bool ownsHost(const DnsName& name) const;
  void answerQuestion(const DnsQuestion& q, std::vector<DnsRecord>& out) const;
  void additionalsFor(const DnsRecord& answer, std::vector<DnsRecord>& out) const;
  DnsRecord nsecFor(const DnsName& host) const;

  std::uint16_t address_type_ = kTypeA;
  DnsData address_;
  std::vector<DnsName> hosts_;
  std::vector<DnsRecord> records_;
};

// The reply to a legacy querier (one not on port 5353): its ID and questions echoed, every
// answer at once, lifetimes of at most kLegacyTTL and no flush bits, which such a resolver
// would not understand.
DnsMessage LegacyReply(const DnsMessage& query, const MdnsReply& reply);

// An unsolicited or solicited multicast response: ID 0, no questions, authoritative.
DnsMessage MulticastReply(const MdnsAnswer& answer);

// Goodbyes: the records with a lifetime of 0.
std::vector<DnsRecord> Goodbyes(std::vector<DnsRecord> records);

// The records to send in packets of at most `limit` bytes each, in order.
std::vector<std::vector<DnsRecord>> PackRecords(const std::vector<DnsRecord>& records,
                                                std::size_t limit);

}  // namespace pelmor::reverseproxy
