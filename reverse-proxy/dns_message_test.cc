/*
 * Holds the DNS codec to two kinds of evidence: messages built in code that must survive encoding
 * and parsing unchanged, and hand-written bytes whose outcome is known. The helpers supply a bare
 * header for raw datagrams and one message that mixes record types. Raw cases append to that
 * header, so the first name starts at offset 12, which matters when reading a compression pointer
 * such as c0 0c.
 */
#include "reverse-proxy/dns_message.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor::reverseproxy {
namespace {

using namespace std::string_literals;

// Bytes 5 and 7 are the low halves of the big-endian question and answer counts; the high halves
// stay zero, so counts must stay below 256.
std::string header(int questions, int answers) {
  std::string h(12, '\0');
  h[5] = static_cast<char>(questions);
  h[7] = static_cast<char>(answers);
  return h;
}

DnsMessage sample() {
  const DnsName service = DnsName::FromDotted("_mqtt._tcp.local");
  const DnsName instance = DnsName::Prefixed("Broker 1.2", service);
  const DnsName host = DnsName::FromDotted("pelmor-home.local");
  DnsMessage m;
  m.id = 7;
  m.flags = DnsMessage::kResponse | DnsMessage::kAuthoritative;
  m.questions.push_back({service, kTypePTR, kClassIN | kClassTopBit});
  m.answers.push_back({service, kTypePTR, kClassIN, 4500, PTRRecord{instance}});
  m.additionals.push_back(
      {instance, kTypeSRV, kClassIN | kClassTopBit, 120, SRVRecord{0, 0, 1883, host}});
  // One empty string, not none: an empty TXT reads back in this form, so a record without strings
  // would not compare equal.
  m.additionals.push_back({instance, kTypeTXT, kClassIN | kClassTopBit, 4500, TXTRecord{{""}}});
  m.additionals.push_back({host, kTypeA, kClassIN | kClassTopBit, 120, ARecord{{192, 168, 1, 50}}});
  // Type 300 is above 255, so the NSEC bitmap needs a second window: window 1, bit 44.
  m.additionals.push_back(
      {host, kTypeNSEC, kClassIN | kClassTopBit, 120, NSECRecord{host, {kTypeA, kTypeSRV, 300}}});
  m.additionals.push_back({host, 99, kClassIN, 1, OpaqueRecord{"\x01\x02"s}});
  return m;
}

TEST(DnsMessageTest, RoundTripKeepsEveryFieldAndALabelWithDots) {
  const DnsMessage m = sample();
  auto wire = EncodeDnsMessage(m);
  ASSERT_TRUE(wire.has_value()) << wire.error().message();
  auto back = ParseDnsMessage(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(std::get<PTRRecord>(back->answers[0].data).target.labels.front(), "Broker 1.2");
  // Owner names after the first are pointers: the message is far below its uncompressed size.
  std::size_t bound = 12;
  // The question and the PTR answer are left out of the sum, which only makes the bound harder to
  // meet.
  for (const auto& r : m.additionals) bound += EncodedSizeBound(r);
  EXPECT_LT(wire->size(), bound);
}

TEST(DnsMessageTest, NamesCompareWithoutCase) {
  EXPECT_EQ(DnsName::FromDotted("Pelmor.LOCAL."), DnsName::FromDotted("pelmor.local"));
  EXPECT_NE(DnsName::FromDotted("pelmor.local"), DnsName::FromDotted("pelmor.locale"));
  EXPECT_NE(DnsName::Prefixed("a.b", DnsName::FromDotted("local")),
            DnsName::FromDotted("a.b.local"));
}

TEST(DnsMessageTest, EmptyTxtIsOneEmptyString) {
  DnsMessage m;
  m.answers.push_back({DnsName::FromDotted("x.local"), kTypeTXT, kClassIN, 1, TXTRecord{}});
  auto wire = EncodeDnsMessage(m);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->substr(wire->size() - 3), "\x00\x01\x00"s);  // rdlength 1, a zero length
}

TEST(DnsMessageTest, RefusesWhatDoesNotFitTheWire) {
  DnsMessage m;
  // 64 is one above the longest label the wire allows, 63.
  m.answers.push_back({DnsName::Prefixed(std::string(64, 'a'), DnsName::FromDotted("local")),
                       kTypeA, kClassIN, 1, ARecord{}});
  EXPECT_FALSE(EncodeDnsMessage(m).has_value());
  DnsName longName;
  // Five labels of 1 + 60 bytes and the closing zero make 306 bytes, above the limit of 255,
  // though each label fits.
  for (int i = 0; i < 5; ++i) longName.labels.push_back(std::string(60, 'b'));
  EXPECT_FALSE(longName.Check().has_value());
  m.answers[0].name = DnsName::FromDotted("a..local");
  EXPECT_FALSE(EncodeDnsMessage(m).has_value());
}

// An answer as python3-zeroconf 0.47 sends it: its NSEC's bitmap is malformed, the A beside it
// is what the asker needs.
TEST(DnsMessageTest, UndecodableDataInASoundLengthIsKeptAsBytes) {
  // The NSEC data is a pointer to offset 12, then window 0 with a bitmap length of 0, where 1 to
  // 32 is required. The s suffix keeps the zero bytes, at which a plain C string would end.
  const std::string wire =
      "\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x01\x06pelmor\x05local\x00\x00\x01\x80\x01"
      "\x00\x00\x00\x78\x00\x04\xc0\xa8\x4d\x63\xc0\x0c\x00\x2f\x80\x01\x00\x00\x11\x94\x00\x0a"
      "\xc0\x0c\x00\x00\x00\x04\x00\x00\x00\x08"s;
  auto m = ParseDnsMessage(wire);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(std::get<ARecord>(m->answers[0].data), (ARecord{{192, 168, 77, 99}}));
  ASSERT_EQ(m->additionals.size(), 1u);
  EXPECT_EQ(std::get<OpaqueRecord>(m->additionals[0].data).bytes.size(), 10u);
  // Kept bytes are written back as they came.
  auto again = ParseDnsMessage(EncodeDnsMessage(*m).value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *m);
}

TEST(DnsMessageTest, RefusesMalformedDatagrams) {
  // Some literals are split after a hex escape because the escape takes every hex digit that
  // follows: \x01a would be one character, not a length and a letter.
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"short header", "\x00\x00\x00"s},
      {"question cut", header(1, 0) + "\x06pelmor"s},
      {"pointer to itself", header(1, 0) + "\xc0\x0c\x00\x01\x00\x01"s},
      {"pointer forward", header(1, 0) + "\xc0\x20\x00\x01\x00\x01"s},
      {"pointer loop", header(2, 0) + "\x01"
                                      "a\x00\x00\x01\x00\x01"
                                      "\x01"
                                      "b\xc0\x12\x00\x01\x00\x01"s},
      {"extended label type", header(1, 0) + "\x41"
                                             "a\x00\x00\x01\x00\x01"s},
      {"bytes after the end", header(1, 0) + "\x00\x00\x01\x00\x01\x00"s},

      {"rdata past the end", header(0, 1) + "\x00\x00\x10\x00\x01\x00\x00\x00\x01\x00\x09\x03"
                                            "abc"s},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseDnsMessage(c.wire).has_value()) << c.what;
  }
  // A name of 256 bytes on the wire.
  std::string name;
  // Each label is at its own limit of 63, so only the total can fail: 4 times 64 is 256, above
  // 255.
  for (int i = 0; i < 4; ++i) name += "\x3f" + std::string(63, 'x');
  EXPECT_FALSE(ParseDnsMessage(header(1, 0) + name + "\x00\x00\x01\x00\x01"s).has_value());
  // A backward pointer into an earlier name is fine.
  auto ok = ParseDnsMessage(header(2, 0) +
                            "\x01"
                            "a\x00\x00\x01\x00\x01"
                            "\x01"
                            "b\xc0\x0c\x00\x01\x00\x01"s);
  // Pointer c0 0c leads to offset 12, where the first name starts, so b continues with a.
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->questions[1].name.Dotted(), "b.a");
}

}  // namespace
}  // namespace pelmor::reverseproxy
