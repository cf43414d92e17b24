// DNS messages as multicast DNS speaks them: the header, questions and the records the responder
// and its client read and write (A, AAAA, PTR, SRV, TXT, NSEC; anything else kept as bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pelmor::reverseproxy {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeNSEC = 47;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast answer; of a record's class, that the
// record replaces every cached one of its name and type.
inline constexpr std::uint16_t kClassTopBit = 0x8000;

// A name as its labels, so that a label holding a dot (a service instance "Living room 1.2")
// stays one label. Compared without regard to ASCII case.
struct DnsName {
  std::vector<std::string> labels;

  // "a.b.local" cut at its dots; a final dot is ignored. For names without dots inside labels.
  static DnsName FromDotted(std::string_view text);
  // `first` as one label in front of `rest`.
  static DnsName Prefixed(std::string first, const DnsName& rest);
  // The labels joined by dots, without a final dot.
  std::string Dotted() const;
  // Fit for the wire: every label 1 to 63 bytes, at most 255 bytes in all.
  base::Status Check() const;
  bool operator==(const DnsName& other) const;  // ASCII case-insensitive
};

struct ARecord {
  std::array<std::uint8_t, 4> addr{};
  bool operator==(const ARecord&) const = default;
};
struct AAAARecord {
  std::array<std::uint8_t, 16> addr{};
  bool operator==(const AAAARecord&) const = default;
};
struct PTRRecord {
  DnsName target;
  bool operator==(const PTRRecord&) const = default;
};
struct SRVRecord {
  std::uint16_t priority = 0, weight = 0, port = 0;
  DnsName target;
  bool operator==(const SRVRecord&) const = default;
};
struct TXTRecord {
  std::vector<std::string> strings;  // an empty record is written as one empty string
  bool operator==(const TXTRecord&) const = default;
};
// The restricted form multicast DNS uses: the record's own name and the types present, all below
// 256 (one bitmap window).
struct NSECRecord {
  DnsName next;
  std::vector<std::uint16_t> types;  // ascending
  bool operator==(const NSECRecord&) const = default;
};
struct OpaqueRecord {
  std::string bytes;
  bool operator==(const OpaqueRecord&) const = default;
};
using DnsData =
    std::variant<ARecord, AAAARecord, PTRRecord, SRVRecord, TXTRecord, NSECRecord, OpaqueRecord>;

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;  // with kClassTopBit for a unicast-answer question
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;  // with kClassTopBit for a cache-flush record
  std::uint32_t ttl = 0;
  DnsData data;
  // The same record as far as a cache is concerned: name, type, class without the flush bit and
  // data; the TTL does not count.
  bool SameRecord(const DnsRecord& other) const;
  bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, RCODE as on the wire
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers, authorities, additionals;

  static constexpr std::uint16_t kResponse = 0x8000;
  static constexpr std::uint16_t kAuthoritative = 0x0400;
  static constexpr std::uint16_t kTruncated = 0x0200;
  bool IsResponse() const { return (flags & kResponse) != 0; }
  int Opcode() const { return (flags >> 11) & 0xF; }
  int Rcode() const { return flags & 0xF; }

  bool operator==(const DnsMessage&) const = default;
};

// A whole datagram; every length and pointer is checked, compression pointers lead only
// backwards, and nothing may follow the last record. A record whose data does not decode as its
// type says, inside a sound length, is kept as OpaqueRecord.
base::Result<DnsMessage> ParseDnsMessage(std::string_view wire);

// The wire form, names compressed where receivers allow it (owner names and PTR targets; SRV
// targets and NSEC names are written whole, as strict decoders ask). Fails for a name that does
// not fit the wire or data that does not fit its record.
base::Result<std::string> EncodeDnsMessage(const DnsMessage& message);

// The size `record` adds to a message encoded without compression: an upper bound for packing.
std::size_t EncodedSizeBound(const DnsRecord& record);

}  // namespace pelmor::reverseproxy
