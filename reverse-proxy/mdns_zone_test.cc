/*
 * Checks the zone's records, its answers and the messages and packets made from them. Most tests
 * start from the same small zone, one address with two hosts and one service, and compare sections
 * as short text lines. They rely on the order in which Make and Register add records, since some
 * pick a record by its index. The last two build zones of their own for refusals, IPv6 and packet
 * sizes.
 */
#include "reverse-proxy/mdns_zone.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelmor::reverseproxy {
namespace {

DnsName n(std::string_view dotted) { return DnsName::FromDotted(dotted); }

// Yields six records: the two hosts' addresses at 0 and 1, then the service's enumeration PTR,
// type PTR, SRV and TXT at 2 to 5. Adding a host here would shift the indexes used below.
MdnsZone zone() {
  auto z = MdnsZone::Make("192.168.1.50", {"pelmor-home.local", "pelmor.local"});
  EXPECT_TRUE(z.has_value());
  EXPECT_TRUE(z->Register("Home broker 1.0", "_mqtt._tcp", "local", "pelmor-home.local.", 1883));
  return *z;
}

DnsMessage query(std::string_view name, std::uint16_t type, bool unicast = false) {
  DnsMessage q;
  q.questions.push_back(
      {n(name), type, static_cast<std::uint16_t>(kClassIN | (unicast ? kClassTopBit : 0))});
  return q;
}

// "TYPE name" for each record, to compare sections as text.
std::vector<std::string> types(const std::vector<DnsRecord>& records) {
  std::vector<std::string> out;
  // The type prints as its number: 1 is A, 12 PTR, 16 TXT, 33 SRV and 47 NSEC.
  for (const DnsRecord& r : records) out.push_back(fmt::format("{} {}", r.type, r.name.Dotted()));
  return out;
}

// Built with Prefixed because the instance label contains a dot, which n() would take as a
// separator.
const DnsName kInstance = DnsName::Prefixed("Home broker 1.0", n("_mqtt._tcp.local"));

TEST(MdnsZoneTest, RecordsWithTheirLifetimesAndFlushBits) {
  const MdnsZone z = zone();
  struct Want {
    std::uint16_t type;
    DnsName name;
    std::uint32_t ttl;
    bool flush;
  } wants[] = {
      {kTypeA, n("pelmor-home.local"), 120, true},
      {kTypeA, n("pelmor.local"), 120, true},
      {kTypePTR, n("_services._dns-sd._udp.local"), 4500, false},
      {kTypePTR, n("_mqtt._tcp.local"), 4500, false},
      {kTypeSRV, kInstance, 120, true},
      {kTypeTXT, kInstance, 4500, true},
  };
  // Must stop the test on a mismatch, since the loop indexes both lists by the same count.
  ASSERT_EQ(z.Records().size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const DnsRecord& r = z.Records()[i];
    EXPECT_EQ(r.type, wants[i].type) << i;
    EXPECT_EQ(r.name, wants[i].name) << i;
    EXPECT_EQ(r.ttl, wants[i].ttl) << i;
    // The PTR records carry no flush bit: other responders may hold PTRs of the same name, and the
    // bit would tell caches to discard theirs.
    EXPECT_EQ((r.klass & kClassTopBit) != 0, wants[i].flush) << i;
  }
  EXPECT_EQ(std::get<SRVRecord>(z.Records()[4].data),
            (SRVRecord{0, 0, 1883, n("pelmor-home.local")}));
  EXPECT_EQ(std::get<TXTRecord>(z.Records()[5].data), TXTRecord{});
}

TEST(MdnsZoneTest, AnswersByQuestion) {
  const MdnsZone z = zone();
  struct Case {
    const char* what;
    DnsMessage q;
    std::vector<std::string> now, now_extra, later, later_extra;
    bool unicast = false;
  } cases[] = {
      {"A, any case",
       query("PELMOR.Local", kTypeA),
       {"1 pelmor.local"},
       {"47 pelmor.local"},
       {},
       {}},
      {"ANY",
       query("pelmor-home.local", kTypeANY),
       {"1 pelmor-home.local"},
       {"47 pelmor-home.local"},
       {},
       {}},
      {"AAAA: no such address", query("pelmor.local", kTypeAAAA), {"47 pelmor.local"}, {}, {}, {}},
      {"QU",
       query("pelmor.local", kTypeA, true),
       {"1 pelmor.local"},
       {"47 pelmor.local"},
       {},
       {},
       true},
      {"not ours", query("other.local", kTypeA), {}, {}, {}, {}},
      {"not ours either", query("pelmor.local.example", kTypeA), {}, {}, {}, {}},
      {"service type: PTR waits, with SRV, TXT and A",
       query("_mqtt._tcp.local", kTypePTR),
       {},
       {},
       {"12 _mqtt._tcp.local"},
       {"33 Home broker 1.0._mqtt._tcp.local", "16 Home broker 1.0._mqtt._tcp.local",
        "1 pelmor-home.local", "47 pelmor-home.local"}},
      {"service enumeration",
       query("_services._dns-sd._udp.local", kTypePTR),
       {},
       {},
       {"12 _services._dns-sd._udp.local"},
       {}},
      // A label holding dots is not the same name as its dotted text.
      {"dotted text of a label",
       query("home BROKER 1.0._mqtt._tcp.local", kTypeSRV),
       {},
       {},
       {},
       {}},
  };
  for (Case& c : cases) {
    // Unique answers are expected in now and PTRs in later. The AAAA case has NSEC as the answer
    // itself, with nothing left to add.
    const MdnsReply r = z.Answer(c.q);
    EXPECT_EQ(types(r.now.answers), c.now) << c.what;
    EXPECT_EQ(types(r.now.additionals), c.now_extra) << c.what;
    EXPECT_EQ(types(r.later.answers), c.later) << c.what;
    EXPECT_EQ(types(r.later.additionals), c.later_extra) << c.what;
    EXPECT_EQ(r.unicast, c.unicast) << c.what;
  }
  DnsMessage srv;
  // The same question as the last case, now with the instance as a single label, so it matches
  // despite the different case.
  srv.questions.push_back(
      {DnsName::Prefixed("home BROKER 1.0", n("_mqtt._tcp.local")), kTypeSRV, kClassIN});
  const MdnsReply r = z.Answer(srv);
  EXPECT_EQ(types(r.now.answers), std::vector<std::string>{"33 Home broker 1.0._mqtt._tcp.local"});
  EXPECT_EQ(types(r.now.additionals),
            (std::vector<std::string>{"1 pelmor-home.local", "47 pelmor-home.local"}));
  // The second additional is the NSEC; naming its own host as next and listing A alone says there
  // is no AAAA.
  const NSECRecord& nsec = std::get<NSECRecord>(r.now.additionals[1].data);
  EXPECT_EQ(nsec.next, n("pelmor-home.local"));
  EXPECT_EQ(nsec.types, std::vector<std::uint16_t>{kTypeA});
}

TEST(MdnsZoneTest, KnownAnswersWithHalfTheirLifetimeAreLeftOut) {
  const MdnsZone z = zone();
  // Index 3 is the PTR from the service type to the instance.
  const DnsRecord& ptr = z.Records()[3];
  // Half of 4500 is 2250, so that value still suppresses the answer and one second less does not.
  for (auto [ttl, suppressed] : {std::pair{4500u, true}, {2250u, true}, {2249u, false}}) {
    DnsMessage q = query("_mqtt._tcp.local", kTypePTR);
    DnsRecord known = ptr;
    known.ttl = ttl;
    q.answers.push_back(known);
    EXPECT_EQ(z.Answer(q).later.empty(), suppressed) << ttl;
  }
  // A known answer with other data suppresses nothing.
  DnsMessage q = query("_mqtt._tcp.local", kTypePTR);
  DnsRecord other = ptr;
  // Same name and type but another instance: the querier knows a different service, so ours must
  // still be sent.
  std::get<PTRRecord>(other.data).target = DnsName::Prefixed("Other", n("_mqtt._tcp.local"));
  q.answers.push_back(other);
  EXPECT_FALSE(z.Answer(q).later.empty());
}

TEST(MdnsZoneTest, LegacyReplyEchoesAndCaps) {
  const MdnsZone z = zone();
  // Asks for unicast, so the question's class arrives with its top bit set and the check below
  // proves it was cleared.
  DnsMessage q = query("_mqtt._tcp.local", kTypePTR, true);
  q.id = 4242;
  const DnsMessage m = LegacyReply(q, z.Answer(q));
  EXPECT_EQ(m.id, 4242);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].klass, kClassIN);
  EXPECT_EQ(m.answers.size(), 1u);
  // The PTR brings SRV, TXT, A and NSEC.
  EXPECT_EQ(m.additionals.size(), 4u);
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const DnsRecord& r : *section) {
      // The PTR's 4500 seconds and the host records' 120 all come down to 10.
      EXPECT_LE(r.ttl, kLegacyTTL);
      EXPECT_EQ(r.klass, kClassIN);
    }
  }
  EXPECT_TRUE(m.IsResponse());
}

TEST(MdnsZoneTest, RegistrationRefusals) {
  auto z = MdnsZone::Make("192.168.1.50", {"pelmor-home.local"});
  ASSERT_TRUE(z.has_value());
  struct Case {
    std::string instance, type, target;
  } bad[] = {
      {std::string(64, 'x'), "_mqtt._tcp", "pelmor-home.local."},
      {"", "_mqtt._tcp", "pelmor-home.local."},
      {"\xff\xfe", "_mqtt._tcp", "pelmor-home.local."},
      {"x", "mqtt.tcp", "pelmor-home.local."},
      {"x", "_mqtt._sctp", "pelmor-home.local."},
      {"x", "_mqtt._tcp", std::string(70, 'h') + ".local."},
      {"x", "_mqtt._tcp", "."},
  };
  // Each row trips a different check: label length, empty name, encoding, missing underscore,
  // protocol, a target label of 70 bytes and a target without labels.
  for (const Case& c : bad) {
    EXPECT_FALSE(z->Register(c.instance, c.type, "local", c.target, 1).has_value())
        << c.instance << c.type;
  }
  // Only the host's A record from Make remains.
  EXPECT_EQ(z->Records().size(), 1u);  // nothing half-registered
  // 63 bytes is the longest label allowed, one less than the first refused row.
  EXPECT_TRUE(z->Register(std::string(63, 'x'), "_mqtt._tcp", "local", "pelmor-home.local.", 1));
  // Differs from the instance above in case and port only; names ignore case, so it counts as
  // registered already.
  EXPECT_FALSE(z->Register(std::string(63, 'X'), "_mqtt._tcp", "local", "pelmor-home.local.", 2));
  EXPECT_FALSE(MdnsZone::Make("pelmor.example", {}).has_value());
  auto v6 = MdnsZone::Make("fd00::5", {"pelmor.local"});
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Records()[0].type, kTypeAAAA);
  // The mirror of the AAAA case: an IPv6 zone answers an A question with NSEC.
  EXPECT_EQ(types(v6->Answer(query("pelmor.local", kTypeA)).now.answers),
            std::vector<std::string>{"47 pelmor.local"});
  auto mapped = MdnsZone::Make("::ffff:192.168.1.5", {"pelmor.local"});
  ASSERT_TRUE(mapped.has_value());
  // The mapped form is stored as a plain four-byte address.
  EXPECT_EQ(mapped->Records()[0].data, DnsData(ARecord{{192, 168, 1, 5}}));
}

TEST(MdnsZoneTest, PacketsStayUnderTheLimit) {
  std::vector<std::string> names;
  // The two-digit number keeps the names distinct, so none of the 60 is dropped as a repeat.
  for (int i = 0; i < 60; ++i) names.push_back(fmt::format("pelmor-app-{:02}.local", i));
  auto z = MdnsZone::Make("192.168.1.50", names);
  ASSERT_TRUE(z.has_value());
  const auto packets = PackRecords(z->Records(), 600);
  ASSERT_GT(packets.size(), 1u);
  std::size_t total = 0;
  for (const auto& p : packets) {
    // Encodes each packet for real, so the size estimate PackRecords works with is held against
    // the bytes that would be sent.
    auto wire = EncodeDnsMessage(MulticastReply({p, {}}));
    ASSERT_TRUE(wire.has_value());
    EXPECT_LE(wire->size(), 600u);
    total += p.size();
  }
  // Together with the size check this shows that splitting loses no record and repeats none in the
  // count.
  EXPECT_EQ(total, 60u);
}

}  // namespace
}  // namespace pelmor::reverseproxy
