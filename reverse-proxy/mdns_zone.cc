/*
 * Holds the DNS records of one responder and works out which of them answer a query. Make and
 * Register fill the record list; Answer then matches each question against it, drops what the
 * querier knows already, splits the rest into immediate and delayed parts and adds related records
 * to each. LegacyReply or MulticastReply turns the result into a message. Goodbyes and PackRecords
 * work on plain record lists. Answering never changes the zone.
 */
#include "reverse-proxy/mdns_zone.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/quote.h"
#include "base/utf8.h"

namespace pelmor::reverseproxy {
namespace {

// The name under which service types themselves are listed (DNS-SD enumeration); its PTR records
// point at types, not at instances.
const DnsName& servicesName() {
  static const DnsName name = DnsName::FromDotted("_services._dns-sd._udp.local");
  return name;
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    // A width of 1 marks a decoding failure; a properly encoded U+FFFD in the text is wider and
    // passes.
    if (r.rune == base::kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

bool shared(const DnsRecord& r) { return r.type == kTypePTR; }

bool contains(const std::vector<DnsRecord>& records, const DnsRecord& r) {
  return std::any_of(records.begin(), records.end(),
                     [&](const DnsRecord& x) { return x.SameRecord(r); });
}

// Known-answer suppression: the querier holds the record with at least half its lifetime left.
bool known(const DnsMessage& query, const DnsRecord& r) {
  // For a PTR of 4500 seconds the querier's copy must have at least 2250 left, for an A record of
  // 120 at least 60. The lifetime is tested apart from SameRecord, which matches copies with other
  // lifetimes.
  return std::any_of(query.answers.begin(), query.answers.end(),
                     [&](const DnsRecord& k) { return k.SameRecord(r) && k.ttl >= r.ttl / 2; });
}

void addOnce(std::vector<DnsRecord>& into, const DnsRecord& r) {
  if (!contains(into, r)) into.push_back(r);
}

}  // namespace

base::Result<MdnsZone> MdnsZone::Make(std::string_view address,
                                      const std::vector<std::string>& names) {
  MdnsZone zone;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ARecord a;
    std::memcpy(a.addr.data(), &v4, 4);
    zone.address_ = a;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ARecord a;
      std::memcpy(a.addr.data(), v6.s6_addr + 12, 4);
      zone.address_ = a;
    } else {
      AAAARecord a;
      std::memcpy(a.addr.data(), v6.s6_addr, 16);
      zone.address_ = a;
      zone.address_type_ = kTypeAAAA;
    }
  } else {
    return base::Fail(base::Errorf("{} is not an IP address", base::Quote(address)));
  }
  for (const std::string& name : names) {
    DnsName host = DnsName::FromDotted(name);
    if (auto ok = host.Check(); !ok) {
      return base::Fail(base::Wrapf(ok.error(), "host name {}", base::Quote(name)));
    }
    // Names compare without regard to case, so a second spelling of a host adds no second record.
    if (zone.ownsHost(host)) continue;
    zone.hosts_.push_back(host);
    zone.add({host, zone.address_type_, kClassIN | kClassTopBit, kHostTTL, zone.address_});
  }
  return zone;
}

base::Status MdnsZone::Register(std::string_view instance, std::string_view type,
                                std::string_view domain, std::string_view target,
                                std::uint16_t port) {
  // All checks come before the first add, so a refused registration leaves the zone as it was.
  if (instance.empty()) return base::Fail(base::Error("empty instance name"));
  if (instance.size() > 63) {
    return base::Fail(
        base::Errorf("instance name of {} bytes, more than a label's 63", instance.size()));
  }
  if (!validUTF8(instance)) return base::Fail(base::Error("instance name is not UTF-8"));
  const DnsName service = DnsName::FromDotted(fmt::format("{}.{}", type, domain));
  const DnsName target_name = DnsName::FromDotted(target);
  // Three labels means two from the type and one from the domain, as in "_mqtt._tcp" plus "local".
  // The first needs a character after its underscore.
  if (service.labels.size() != 3 || service.labels[0].size() < 2 || service.labels[0][0] != '_' ||
      (service.labels[1] != "_tcp" && service.labels[1] != "_udp")) {
    return base::Fail(base::Errorf("{} is not a service type", base::Quote(type)));
  }
  // The instance goes in as one label: "Home broker 1.0" keeps its dot, where FromDotted would
  // split it.
  const DnsName full = DnsName::Prefixed(std::string(instance), service);
  for (const DnsName* name : {&service, &full, &target_name}) {
    if (auto ok = name->Check(); !ok) {
      return base::Fail(base::Wrapf(ok.error(), "name {}", base::Quote(name->Dotted())));
    }
  }
  // A target of "." parses to a name without labels, which leaves no host to point at.
  if (target_name.labels.empty()) return base::Fail(base::Error("empty target host"));
  // An instance may have one SRV only; the same name with another port is refused, not replaced.
  if (std::any_of(records_.begin(), records_.end(),
                  [&](const DnsRecord& r) { return r.type == kTypeSRV && r.name == full; })) {
    return base::Fail(base::Error("the instance is registered already"));
  }
  // A second instance of the same type produces this record again, and add drops the repeat.
  add({servicesName(), kTypePTR, kClassIN, kServiceTTL, PTRRecord{service}});
  add({service, kTypePTR, kClassIN, kServiceTTL, PTRRecord{full}});
  add({full, kTypeSRV, kClassIN | kClassTopBit, kHostTTL, SRVRecord{0, 0, port, target_name}});
  add({full, kTypeTXT, kClassIN | kClassTopBit, kServiceTTL, TXTRecord{}});
  return {};
}

void MdnsZone::add(DnsRecord record) {
  if (!contains(records_, record)) records_.push_back(std::move(record));
}

bool MdnsZone::ownsHost(const DnsName& name) const {
  return std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end();
}

// States that the host has its one address type and no other. It is made on demand and is not in
// records_, so Records() does not announce it.
DnsRecord MdnsZone::nsecFor(const DnsName& host) const {
  return {host, kTypeNSEC, kClassIN | kClassTopBit, kHostTTL, NSECRecord{host, {address_type_}}};
}

void MdnsZone::answerQuestion(const DnsQuestion& q, std::vector<DnsRecord>& out) const {
  // In a question the top class bit asks for a unicast reply and is not part of the class, so it
  // is cleared before comparing. ANY has the same number as a type and as a class.
  const std::uint16_t klass = q.klass & ~kClassTopBit;
  if (klass != kClassIN && klass != kTypeANY) return;
  for (const DnsRecord& r : records_) {
    if ((q.type == kTypeANY || q.type == r.type) && r.name == q.name) addOnce(out, r);
  }
  // Our hosts have one address of one family: the other family's question learns that it has
  // none, instead of waiting for an answer that never comes.
  const std::uint16_t other = address_type_ == kTypeA ? kTypeAAAA : kTypeA;
  if ((q.type == other || q.type == kTypeNSEC) && ownsHost(q.name)) addOnce(out, nsecFor(q.name));
}

void MdnsZone::additionalsFor(const DnsRecord& answer, std::vector<DnsRecord>& out) const {
  // A host outside this zone gets no records here, because its addresses are not ours to state.
  auto hostRecords = [&](const DnsName& host) {
    if (!ownsHost(host)) return;
    for (const DnsRecord& r : records_) {
      if (r.type == address_type_ && r.name == host) addOnce(out, r);
    }
    addOnce(out, nsecFor(host));
  };
  // An enumeration PTR is left out because its target is a service type, which has no SRV or TXT
  // of its own.
  if (answer.type == kTypePTR && !(answer.name == servicesName())) {
    const DnsName& instance = std::get<PTRRecord>(answer.data).target;
    // The host's records wait until the loop ends, so SRV and TXT come first in the section. The
    // pointer stays good because records_ does not change here.
    const DnsName* target = nullptr;
    for (const DnsRecord& r : records_) {
      if ((r.type == kTypeSRV || r.type == kTypeTXT) && r.name == instance) {
        addOnce(out, r);
        if (r.type == kTypeSRV) target = &std::get<SRVRecord>(r.data).target;
      }
    }
    if (target != nullptr) hostRecords(*target);
  } else if (answer.type == kTypeSRV) {
    hostRecords(std::get<SRVRecord>(answer.data).target);
  } else if (answer.type == address_type_) {
    addOnce(out, nsecFor(answer.name));
  }
}

MdnsReply MdnsZone::Answer(const DnsMessage& query) const {
  MdnsReply reply;
  std::vector<DnsRecord> answers;
  for (const DnsQuestion& q : query.questions) {
    answerQuestion(q, answers);
    if ((q.klass & kClassTopBit) != 0) reply.unicast = true;
  }
  for (const DnsRecord& r : answers) {
    // Suppression comes before the additionals are gathered, so a suppressed answer brings none
    // along.
    if (known(query, r)) continue;
    MdnsAnswer& part = shared(r) ? reply.later : reply.now;
    part.answers.push_back(r);
  }
  // The two parts may leave in separate packets, so each gathers its own additionals, and one
  // record may appear in both.
  for (MdnsAnswer* part : {&reply.now, &reply.later}) {
    std::vector<DnsRecord> extra;
    for (const DnsRecord& r : part->answers) additionalsFor(r, extra);
    for (const DnsRecord& r : extra) {
      if (!contains(part->answers, r) && !known(query, r)) part->additionals.push_back(r);
    }
  }
  return reply;
}

DnsMessage LegacyReply(const DnsMessage& query, const MdnsReply& reply) {
  DnsMessage m;
  m.id = query.id;
  m.flags = DnsMessage::kResponse | DnsMessage::kAuthoritative;
  m.questions = query.questions;
  // The echoed question loses its unicast bit, as do the records their flush bit below.
  for (DnsQuestion& q : m.questions) q.klass &= ~kClassTopBit;
  auto legacy = [](DnsRecord r) {
    r.klass &= ~kClassTopBit;
    r.ttl = std::min(r.ttl, kLegacyTTL);
    return r;
  };
  for (const MdnsAnswer* part : {&reply.now, &reply.later}) {
    for (const DnsRecord& r : part->answers) m.answers.push_back(legacy(r));
  }
  // A second pass, so that every answer is in place before additionals are compared: an SRV that
  // answers one question may be an additional of another's PTR.
  for (const MdnsAnswer* part : {&reply.now, &reply.later}) {
    for (const DnsRecord& r : part->additionals) {
      DnsRecord l = legacy(r);
      if (!contains(m.answers, l) && !contains(m.additionals, l)) m.additionals.push_back(l);
    }
  }
  return m;
}

DnsMessage MulticastReply(const MdnsAnswer& answer) {
  DnsMessage m;
  m.flags = DnsMessage::kResponse | DnsMessage::kAuthoritative;
  m.answers = answer.answers;
  m.additionals = answer.additionals;
  return m;
}

std::vector<DnsRecord> Goodbyes(std::vector<DnsRecord> records) {
  for (DnsRecord& r : records) r.ttl = 0;
  return records;
}

std::vector<std::vector<DnsRecord>> PackRecords(const std::vector<DnsRecord>& records,
                                                std::size_t limit) {
  constexpr std::size_t kHeader = 12;
  std::vector<std::vector<DnsRecord>> packets;
  std::size_t size = kHeader;
  for (const DnsRecord& r : records) {
    const std::size_t add = EncodedSizeBound(r);
    // A record too big for the limit still goes out, alone in its packet, rather than being
    // dropped. With a limit of 600 the header leaves 588 bytes for records.
    if (packets.empty() || (size + add > limit && !packets.back().empty())) {
      packets.emplace_back();
      size = kHeader;
    }
    packets.back().push_back(r);
    size += add;
  }
  return packets;
}

}  // namespace pelmor::reverseproxy
