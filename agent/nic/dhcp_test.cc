/*
 * Tests the DHCP message bytes, the reply parser and the client's exchanges without a network.
 * reply() builds server datagrams by hand, separately from the code under test, and the parser
 * tests feed them straight to parseDHCP(). The client tests go through Scripted, which plugs a
 * ScriptedConn into the client's open hook: each send runs the script, and the replies it returns
 * are queued for recv. What was sent and whether the transport was closed is written to a record
 * that the test reads afterwards.
 */
#include "agent/nic/dhcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "testing/golden.h"

namespace pelmor::nic {
namespace {

using namespace std::chrono_literals;

// The explicit length is needed because the third byte is zero; without it the string would end
// after two bytes.
const std::string kChaddr("\x52\x54\x00\x1a\x2b\x3c", 6);

// The result is dereferenced unchecked, so text must be a valid address.
IPv4 ip(const char* text) { return *ParseIPv4(text); }

DHCPClient client() {
  DHCPClient c;
  c.dev = "Pelmor bridge";
  c.chaddr = kChaddr;
  c.hostname = "pelmor-1a2b3c";
  // Five tries of 50 ms keep an unanswered exchange to about a quarter of a second.
  c.timing = {.tries = 5, .wait = 50ms};
  return c;
}

// A reply as a server builds one, options given as code and value.
std::string reply(uint32_t xid, uint8_t type, const char* yiaddr,
                  std::vector<std::pair<uint8_t, std::string>> opts = {},
                  std::string chaddr = kChaddr) {
  std::string d(240, '\0');
  d[0] = 2;
  for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<char>(xid >> (24 - 8 * i));
  const IPv4 y = ip(yiaddr);
  std::copy(y.bytes.begin(), y.bytes.end(), d.begin() + 16);
  std::copy(chaddr.begin(), chaddr.end(), d.begin() + 28);
  std::copy(dhcpCookie.begin(), dhcpCookie.end(), d.begin() + 236);
  // Put in front, so option 53 starts at offset 240 whatever opts holds.
  opts.insert(opts.begin(), {53, std::string(1, static_cast<char>(type))});
  for (auto& [code, value] : opts) {
    d.push_back(static_cast<char>(code));
    d.push_back(static_cast<char>(value.size()));
    d += value;
  }
  // No padding follows, so these replies are shorter than the 300 bytes message() pads to; the
  // parser asks only for the 240-byte header.
  d.push_back(static_cast<char>(255));
  return d;
}

std::string addrBytes(const char* text) {
  const IPv4 a = ip(text);
  return std::string(a.bytes.begin(), a.bytes.end());
}

std::string u32(uint32_t v) {
  // Highest byte first, as on the wire: 7200 is 0x1c20 and gives 0, 0, 0x1c, 0x20.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Scripts echo the xid found in bytes 4 to 7 of the client's message, because parseDHCP() rejects
// a reply with any other.
uint32_t xidOf(const std::string& msg) {
  uint32_t v = 0;
  for (int i = 4; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(msg[i]);
  return v;
}

std::string hexLines(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("{:02x}", static_cast<uint8_t>(bytes[i]));
    // The last byte ends its line even when the row is not full: 300 bytes give 18 rows of 16 and
    // one of 12.
    out += (i % 16 == 15 || i + 1 == bytes.size()) ? "\n" : " ";
  }
  return out;
}

TEST(DHCPMessage, DiscoverIsThe300ByteGolden) {
  // Header and options come to 281 bytes here: 240, then 3 for the type, 9 for the client id, 6
  // for the hint, 15 for the host name, 7 for the parameter list and 1 for the end. The remaining
  // 19 are zero padding.
  const std::string msg =
      message(client(), 0x01020304, dhcpDiscover, ip("192.168.1.50"), std::nullopt);
  ASSERT_EQ(msg.size(), 300u);
  testing::ExpectGolden(std::string(PELMOR_NIC_TESTDATA) + "/dhcp-discover-pelmor-1a2b3c.hex",
                        hexLines(msg));
}

TEST(DHCPMessage, DecoyDiffersInTheTypeByteOnly) {
  const std::string msg = message(client(), 7, dhcpRequest, ip("10.0.0.9"), ip("10.0.0.1"));
  const std::string d = decoy(msg);
  ASSERT_EQ(d.size(), msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    // Option 53 starts at 240 with its code, then its length at 241, so its value is at 242.
    if (i == 242) {
      EXPECT_EQ(static_cast<uint8_t>(d[i]), 255);
      EXPECT_EQ(msg[i], dhcpRequest);
    } else {
      EXPECT_EQ(d[i], msg[i]) << "byte " << i;
    }
  }
}

TEST(DHCPMessage, OptionsFollowTheOperation) {
  struct Case {
    const char* name;
    std::optional<IPv4> requested, server;
    bool has50, has54;
  } cases[] = {{"discover without hint", std::nullopt, std::nullopt, false, false},
               {"request of an offer without a server", ip("10.0.0.9"), std::nullopt, true, false},
               {"request naming its server", ip("10.0.0.9"), ip("10.0.0.1"), true, true}};
  for (const Case& c : cases) {
    const std::string msg = message(client(), 1, dhcpRequest, c.requested, c.server);
    auto has = [&](uint8_t code) {
      // Steps over code, length and value, and stops at the end option. Pads need no handling
      // because message() writes them only after the end option.
      for (size_t i = 240; i < msg.size() && static_cast<uint8_t>(msg[i]) != 255;
           i += 2 + static_cast<uint8_t>(msg[i + 1])) {
        if (static_cast<uint8_t>(msg[i]) == code) return true;
      }
      return false;
    };
    EXPECT_EQ(has(50), c.has50) << c.name;
    EXPECT_EQ(has(54), c.has54) << c.name;
    EXPECT_TRUE(has(61) && has(55) && has(12)) << c.name;
  }
  DHCPClient longer = client();
  longer.hostname = std::string(200, 'h');
  // A 200-byte name brings the message to 462 bytes, so no padding is added and nothing is cut to
  // 300.
  EXPECT_GT(message(longer, 1, dhcpDiscover, std::nullopt, std::nullopt).size(), 300u);
}

// Each case takes a reply that would be accepted and spoils one thing, so a wrongly accepted case
// points at the check that failed.
TEST(ParseDHCP, KeepsOnlyRepliesToThisExchange) {
  const uint32_t xid = 0xdeadbeef;
  std::string op1 = reply(xid, dhcpOffer, "10.0.0.9");
  op1[0] = 1;
  std::string cookie = reply(xid, dhcpOffer, "10.0.0.9");
  // Byte 239 is the last of the four cookie bytes, so the whole cookie has to be compared to
  // notice it.
  cookie[239] = 0;
  struct Case {
    const char* name;
    std::string d;
  } ignored[] = {
      {"another xid", reply(xid + 1, dhcpOffer, "10.0.0.9")},
      {"another chaddr", reply(xid, dhcpOffer, "10.0.0.9", {}, std::string("\1\2\3\4\5\6", 6))},
      {"op 1", op1},
      {"wrong cookie", cookie},
      {"short", reply(xid, dhcpOffer, "10.0.0.9").substr(0, 239)},
      {"no option 53", reply(xid, dhcpOffer, "10.0.0.9").substr(0, 240)},
      {"option 53 of two bytes",
       [&] {
         // Cutting at 240 keeps the header and drops the options. The new option 53 is well formed
         // but has a two-byte value, so it reaches the map and is refused for its size.
         std::string d = reply(xid, dhcpOffer, "10.0.0.9").substr(0, 240);
         d += std::string{53, 2, 2, 2, static_cast<char>(255)};
         return d;
       }()},
      {"option 53 running past the end",
       [&] {
         // This option claims four bytes and only one follows. It would end at 246 in a datagram
         // of 243 bytes, so options() stops before storing it and the type counts as missing.
         std::string d = reply(xid, dhcpOffer, "10.0.0.9").substr(0, 240);
         d += std::string{53, 4, 2};
         return d;
       }()},
  };
  for (const Case& c : ignored) EXPECT_FALSE(parseDHCP(c.d, xid, kChaddr)) << c.name;
}

TEST(ParseDHCP, FillsTheLease) {
  const uint32_t xid = 42;
  // The wanted lease lists address and prefix length, server, lease time and t1. In the largest
  // lease the halving is done in nanoseconds, so the odd number of seconds keeps its half second.
  // In the last case the entry with code 0 is written as two zero bytes, which the parser skips as
  // two pads before it meets the second option 51.
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> opts;
    DHCPLease want;
  } cases[] = {
      {"bare", {}, {{ip("10.0.0.9"), 24}, std::nullopt, 0s, 0s}},
      {"mask /24 and a server",
       {{1, addrBytes("255.255.255.0")}, {54, addrBytes("10.0.0.1")}},
       {{ip("10.0.0.9"), 24}, ip("10.0.0.1"), 0s, 0s}},
      {"mask /15", {{1, addrBytes("255.254.0.0")}}, {{ip("10.0.0.9"), 15}, std::nullopt, 0s, 0s}},
      {"mask not contiguous", {{1, addrBytes("255.255.0.255")}}, {{ip("10.0.0.9"), 0}, {}, 0s, 0s}},
      {"mask of three bytes", {{1, std::string(3, '\xff')}}, {{ip("10.0.0.9"), 24}, {}, 0s, 0s}},
      {"lease 7 s", {{51, u32(7)}}, {{ip("10.0.0.9"), 24}, {}, 7s, 3500ms}},
      {"renewal given", {{51, u32(7200)}, {58, u32(600)}}, {{ip("10.0.0.9"), 24}, {}, 7200s, 600s}},
      {"largest lease",
       {{51, u32(0xffffffff)}},
       {{ip("10.0.0.9"), 24}, {}, 4294967295s, std::chrono::nanoseconds(4294967295s) / 2}},
      {"server of 3 bytes", {{54, "\1\2\3"}}, {{ip("10.0.0.9"), 24}, std::nullopt, 0s, 0s}},
      {"later copy wins",
       {{51, u32(10)}, {0, ""}, {51, u32(20)}},
       {{ip("10.0.0.9"), 24}, {}, 20s, 10s}},
  };
  for (const Case& c : cases) {
    std::string d = reply(xid, dhcpACK, "10.0.0.9", c.opts);
    auto got = parseDHCP(d, xid, kChaddr);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->type, dhcpACK) << c.name;
    EXPECT_EQ(got->lease, c.want) << c.name;
  }
}

// A transport that answers each send from a script: the replies the server would send for the
// message that went out.
class ScriptedConn final : public dhcpConn {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& msg)>;
  // sent and closed are held by reference and must outlive the transport.
  ScriptedConn(Answer answer, std::vector<std::string>& sent, bool& closed)
      : sent(sent), closed(closed), answer_(std::move(answer)) {}
  base::Status send(const std::string& payload) override {
    sent.push_back(payload);
    // The script runs inside send, so its replies are already waiting when the client starts to
    // listen.
    for (std::string& r : answer_(payload)) queue_.push_back(std::move(r));
    return {};
  }
  base::Result<std::string> recv(const base::Context& ctx, base::SteadyTime deadline) override {
    // Queued replies are handed out in order without looking at the context or the deadline; only
    // an empty queue makes recv wait.
    if (!queue_.empty()) {
      std::string d = queue_.front();
      queue_.pop_front();
      return d;
    }
    // A false result means the context ended first, and its own error is passed on. Otherwise the
    // period simply ran out, reported as a passed deadline.
    if (!ctx.WaitUntil(deadline)) return base::Fail(ctx.Err().error());
    return base::Fail(base::Error(base::kErrDeadlineExceeded));
  }
  void Close() override { closed = true; }
  std::vector<std::string>& sent;
  bool& closed;

 private:
  Answer answer_;
  std::deque<std::string> queue_;
};

// The transport's record outlives the transport, which the client destroys.
struct Scripted {
  DHCPClient c = client();
  struct Record {
    std::vector<std::string> sent;
    bool closed = false;
  };
  std::unique_ptr<Record> rec = std::make_unique<Record>();
  // Must stay declared after rec, since members are initialised in that order and this one reads
  // rec.
  Record* conn = rec.get();
  explicit Scripted(ScriptedConn::Answer answer) {
    // Captures the record's heap address rather than this, so the hook does not depend on where
    // the Scripted object itself lives.
    c.open = [r = conn, answer](const base::Context&,
                                const std::string&) -> base::Result<std::unique_ptr<dhcpConn>> {
      return std::make_unique<ScriptedConn>(answer, r->sent, r->closed);
    };
  }
};

const base::Context kBg = base::Context::Background();

TEST(DHCPClient, ExchangeTakesTheWantedTypeAndSkipsOthers) {
  int sends = 0;
  Scripted s([&](const std::string& msg) -> std::vector<std::string> {
    const uint32_t xid = xidOf(msg);
    // The first try goes unanswered; the second gets an ACK (not wanted) and then the offer.
    if (++sends == 1) return {};
    return {reply(xid, dhcpACK, "10.0.0.8"),
            reply(xid, dhcpOffer, "10.0.0.9", {{54, addrBytes("10.0.0.1")}})};
  });
  base::Result<DHCPLease> offer = s.c.Discover(kBg, IPv4{});
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->addr.String(), "10.0.0.9/24");
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(s.conn->sent[0], s.conn->sent[1]) << "the same bytes on every try";
  EXPECT_TRUE(s.conn->closed);
}

TEST(DHCPClient, NAKEndsAnyExchange) {
  Scripted s([](const std::string& msg) -> std::vector<std::string> {
    // Discover is waiting for an offer, yet a NAK must end it with kErrNAK instead of being
    // skipped like the unwanted ACK above.
    return {reply(xidOf(msg), dhcpNAK, "0.0.0.0")};
  });
  base::Result<DHCPLease> got = s.c.Discover(kBg, ip("10.0.0.9"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrNAK));
}

TEST(DHCPClient, RequestHearsOnlyTheOfferingServer) {
  const DHCPLease offer{{ip("10.0.0.9"), 24}, ip("10.0.0.1"), 3600s, 1800s};
  Scripted s([](const std::string& msg) -> std::vector<std::string> {
    const uint32_t xid = xidOf(msg);
    return {reply(xid, dhcpNAK, "0.0.0.0", {{54, addrBytes("10.0.0.66")}}),
            reply(xid, dhcpNAK, "0.0.0.0"),
            reply(xid, dhcpACK, "10.0.0.9", {{54, addrBytes("10.0.0.1")}, {51, u32(3600)}})};
  });
  base::Result<DHCPLease> ack = s.c.Request(kBg, offer);
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->time, 3600s);

  // Reboot names no server, so any server's NAK counts.
  Scripted r([](const std::string& msg) -> std::vector<std::string> {
    return {reply(xidOf(msg), dhcpNAK, "0.0.0.0", {{54, addrBytes("10.0.0.66")}})};
  });
  base::Result<DHCPLease> again = r.c.Reboot(kBg, ip("10.0.0.9"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNAK));
}

TEST(DHCPClient, SilenceIsNoAnswerAfterFiveTries) {
  Scripted s([](const std::string&) { return std::vector<std::string>{}; });
  const auto began = std::chrono::steady_clock::now();
  base::Result<DHCPLease> got = s.c.Reboot(kBg, ip("10.0.0.9"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrNoAnswer));
  EXPECT_EQ(s.conn->sent.size(), 5u);
  // Five periods of 50 ms make 250 ms. Only the lower bound is checked, so a slow machine cannot
  // fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
}

TEST(DHCPClient, ContextEndsTheListeningAtOnce) {
  Scripted s([](const std::string&) { return std::vector<std::string>{}; });
  // Far longer than the 200 ms context, so an exchange that waited out its period would break the
  // 5 s limit below. The single send shows that no further try follows the context's end.
  s.c.timing.wait = 30s;
  auto [ctx, cancel] = base::WithTimeout(kBg, 200ms);
  const auto began = std::chrono::steady_clock::now();
  base::Result<DHCPLease> got = s.c.Discover(ctx, IPv4{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrDeadlineExceeded)) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(s.conn->sent.size(), 1u);

  // Cancelled without a deadline: the listening ends with it, not after the period.
  auto [stop, cancel_stop] = base::WithCancel(kBg);
  Scripted t([cancel = cancel_stop](const std::string&) {
    // Cancelling inside the script means the context has already ended when recv starts to wait.
    cancel();
    return std::vector<std::string>{};
  });
  t.c.timing.wait = 30s;
  const auto again = std::chrono::steady_clock::now();
  base::Result<DHCPLease> stopped = t.c.Discover(stop, IPv4{});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kErrCanceled)) << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

// A transport whose send fails every time, to show how the client words such an error.
class BrokenConn final : public dhcpConn {
 public:
  base::Status send(const std::string&) override {
    return base::Fail(base::Error("decoy: sendto: network is unreachable"));
  }
  base::Result<std::string> recv(const base::Context&, base::SteadyTime) override {
    return base::Fail(base::Error(base::kErrDeadlineExceeded));
  }
  void Close() override {}
};

TEST(DHCPClient, SendFailureNamesTheAdapter) {
  DHCPClient c = client();
  c.open = [](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<dhcpConn>> {
    return std::make_unique<BrokenConn>();
  };
  base::Result<DHCPLease> got = c.Discover(kBg, IPv4{});
  ASSERT_FALSE(got);
  // The client puts the device name in front and keeps the transport's own text after it.
  EXPECT_EQ(got.error().message(),
            "nic: dhcp send on Pelmor bridge: decoy: sendto: network is unreachable");
}

}  // namespace
}  // namespace pelmor::nic
