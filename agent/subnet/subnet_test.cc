/*
 * Exercises the host view, the random draws and the saved record without touching a real network
 * or real randomness. A fake network supplies adapters and routes, and scripted bytes fix each
 * candidate, so a test can state the exact subnet or error text it expects. The byte scripts
 * depend on the order in which the draws read: pairs for the system subnet, then single bytes for
 * the private link and the pod. A change to that order or to the reserved table shifts what these
 * scripts mean.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/subnet/draw.h"
#include "agent/subnet/observe.h"
#include "agent/subnet/pick.h"
#include "testing/nic/fake_network.h"
#include "testing/scripted_bytes.h"

namespace pelmor::subnet {
namespace {

// Dereferences without a check, so the text must be a valid prefix.
nic::IPv4Prefix P(const char* text) { return *nic::ParseIPv4Prefix(text); }

Observed observedOf(testing::FakeNetwork& net) { return Observe(base::Context::Background(), net); }

TEST(SubnetObserve, AddressesBeforeRoutesAndOnlyHonouredPrefixes) {
  testing::FakeNetwork net;
  // An adapter that is down still counts: its address is expected in the view below.
  net.Add({.name = "Ethernet", .up = false});
  net.Add({.name = "Wi-Fi"});
  net.SetPrefixes("Ethernet", {"10.0.5.7/24", "192.168.1.4/24"});
  net.SetPrefixes("Wi-Fi", {"10.20.0.9/16"});
  net.AddRoute4("Ethernet", "10.0.0.0/8", "0.0.0.0", 1);     // shorter than /12: ignored
  net.AddRoute4("Ethernet", "10.96.0.0/12", "0.0.0.0", 1);   // exactly /12: honoured
  net.AddRoute4("Ethernet", "10.0.5.0/24", "0.0.0.0", 1);    // seen as an address first
  net.AddRoute4("Ethernet", "0.0.0.0/0", "192.168.1.1", 1);  // the default route: ignored
  Observed seen = observedOf(net);
  EXPECT_THAT(seen.prefixes,
              ::testing::ElementsAre(P("10.0.5.0/24"), P("10.20.0.0/16"), P("10.96.0.0/12")));
  EXPECT_EQ(seen.where["10.0.5.0/24"], "the address on Ethernet");
  EXPECT_EQ(seen.where["10.96.0.0/12"], "a route on this host");
  EXPECT_EQ(seen.device["10.0.5.0/24"], "Ethernet");
  // Indexing a map inserts an empty string for an absent key, so this holds whether the route
  // stored "" or no entry at all.
  EXPECT_EQ(seen.device["10.96.0.0/12"], "");
}

TEST(SubnetObserve, OccupiedNamesTheFirstOverlappingPrefix) {
  Observed seen = internal::merge({{P("10.0.5.0/24"), "the address on Ethernet"},
                                   {P("10.64.0.0/12"), ""},
                                   {P("10.20.3.128/25"), "a route on this host"}});
  struct Case {
    const char* candidate;
    std::string want;
  } cases[] = {
      {"10.0.5.0/24", "10.0.5.0/24 is the address on Ethernet"},
      {"10.70.1.0/24", "10.64.0.0/12 is already on this machine"},
      {"10.20.3.0/24", "10.20.3.128/25 is a route on this host"},  // the candidate contains it
      {"10.20.4.0/24", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(seen.Occupied(P(c.candidate)), c.want) << c.candidate;
}

// The pairs 11,7 and 0,2 are rerolled, 37,5 becomes the system subnet, and 200 and 9 go to the two
// pools. The null probe leaves the network unasked.
TEST(SubnetPick, DrawsInOrderRerollingReservedSystemCandidates) {
  // 10.11.x and 10.0.2.x never leave the proposer; 10.37.5 is free.
  base::Result<Draw> got = Pick({}, testing::ScriptedBytes({11, 7, 0, 2, 37, 5, 200, 9}), nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Draw{"10.37.5", "10.11.200", "10.12.9"}));
}

TEST(SubnetPick, AMachineAnsweringAtTheNodeAddressRejectsTheCandidate) {
  std::vector<nic::IPv4> asked;
  Probe probe = [&](const nic::IPv4& ip) {
    asked.push_back(ip);
    return ip.String() == "10.37.5.1";
  };
  // 10.37.5 is asked about and refused, then 10.37.6 is asked about and taken. Bytes 1 and 2 serve
  // the pools, which do not probe, so exactly two addresses are recorded.
  base::Result<Draw> got = Pick({}, testing::ScriptedBytes({37, 5, 37, 6, 1, 2}), probe);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->system, "10.37.6");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].String(), "10.37.5.1");

  // Every candidate answering: the reason names the machine's address.
  std::vector<uint8_t> bytes;
  // No 10.37.x candidate is reserved, so each pair costs one attempt and the sixteenth, 37,15, is
  // the one the message names.
  for (int i = 0; i < kAttempts; ++i) bytes.insert(bytes.end(), {37, static_cast<uint8_t>(i)});
  base::Result<std::string> none =
      DrawSystem({}, testing::ScriptedBytes(bytes), [](const nic::IPv4&) { return true; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "could not draw a system subnet: 16 candidates all collided, the last being "
            "10.37.15.0/24 (a machine already answers at 10.37.15.1); set PELMOR_SYSTEM_SUBNET "
            "to one this machine can use");
}

TEST(SubnetPick, FailuresNameTheSubnetAndTheInstallersVariable) {
  Observed busy = internal::merge({{P("10.12.0.0/16"), "the address on Pelmor guest link"}});
  // 37,5 settles the system subnet and 1 the private link. The sixteen bytes added next are all
  // pod candidates, and the host's /16 covers that whole pool.
  std::vector<uint8_t> bytes{37, 5, 1};
  for (int i = 0; i < kAttempts; ++i) bytes.push_back(static_cast<uint8_t>(i));
  base::Result<Draw> got = Pick(busy, testing::ScriptedBytes(bytes), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "could not draw a pod subnet: 16 candidates all collided, the last being 10.12.15.0/24 "
            "(10.12.0.0/16 is the address on Pelmor guest link); set PELMOR_POD_SUBNET to one "
            "this machine can use");

  std::vector<uint8_t> reserved;
  // Exactly enough pairs for one proposal's rerolls. The proposer then fails, which ends the draw
  // on its first attempt instead of starting a second round.
  for (int i = 0; i < kReservedRerolls; ++i) reserved.insert(reserved.end(), {11, 1});
  got = Pick({}, testing::ScriptedBytes(reserved), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "could not draw a system subnet: no entropy: entropy kept proposing reserved ranges; "
            "set PELMOR_SYSTEM_SUBNET to one this machine can use");

  // The system draw uses up both bytes, so the private-link draw is the first to find the script
  // empty.
  got = Pick({}, testing::ScriptedBytes({37, 5}), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "could not draw a private-link subnet: no entropy: short read; set PELMOR_PRIV_SUBNET "
            "to one this machine can use");
}

TEST(SubnetPick, NoDeviceMeansNoProbe) {
  int asked = 0;
  // The callback would count the call and answer true, so a false result with a zero count shows
  // it was never reached.
  Probe none = LANProbe("", [&](const std::string&) { return ++asked, true; });
  EXPECT_FALSE(none(nic::IPv4{{10, 1, 2, 1}}));
  std::string cidr;
  Probe some = LANProbe("eth0", [&](const std::string& c) { return cidr = c, true; });
  EXPECT_TRUE(some(nic::IPv4{{10, 1, 2, 1}}));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(cidr, "10.1.2.1/32");
}

// A value that is not three plain octets leaves its field empty without spoiling the others. The
// "not octets" row tries a number above 255, a fourth octet and a leading zero.
TEST(SubnetRecord, ParseReadsAsTheEnvFileReaderAndChecksThreeOctets) {
  struct Case {
    const char* name;
    const char* text;
    Draw want;
  } cases[] = {
      {"written",
       "SYSTEM_SUBNET=10.37.5\nPRIV_SUBNET=10.11.200\nPOD_SUBNET=10.12.9\n",
       {"10.37.5", "10.11.200", "10.12.9"}},
      {"CR LF",
       "SYSTEM_SUBNET=10.37.5\r\nPRIV_SUBNET=10.11.200\r\nPOD_SUBNET=10.12.9\r\n",
       {"10.37.5", "10.11.200", "10.12.9"}},
      {"last wins", "SYSTEM_SUBNET=10.1.1\nSYSTEM_SUBNET=10.2.2\n", {"10.2.2", "", ""}},
      {"not octets", "SYSTEM_SUBNET=10.999.1\nPRIV_SUBNET=10.11.1.0\nPOD_SUBNET=10.12.01\n", {}},
      {"only system", "# drawn\nSYSTEM_SUBNET=10.37.5\nOTHER=1\n", {"10.37.5", "", ""}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.name;
}

TEST(SubnetRecord, ReportWritesThreeLinesThatParseBack) {
  std::ostringstream out;
  Draw d{"10.37.5", "10.11.200", "10.12.9"};
  ASSERT_TRUE(Report(out, d));
  EXPECT_EQ(out.str(), "SYSTEM_SUBNET=10.37.5\nPRIV_SUBNET=10.11.200\nPOD_SUBNET=10.12.9\n");
  EXPECT_EQ(Parse(out.str()), d);
}

}  // namespace
}  // namespace pelmor::subnet
