/*
 * Plays both sides of joining against a test dashboard: a browser without a session that asks, and
 * a trusted device that approves its code. The clock is moved by hand through d.now, so lifetimes
 * and limits are tested without sleeping. The order is ask, approve, then a visit by the asking
 * browser, which trades its join cookie for a session. The code generator is tested apart from the
 * pages, with scripted bytes in place of the random source.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dashboard/join_code.h"
#include "dashboard/sessions.h"
#include "dashboard/test_support.h"
#include "dashboard/tokens.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A wrong approval code answers in the devices page's shell, with the way back to it.
void ExpectNoSuchCode(const http::Response& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("<p>no device is showing that code; check the new device"));
  EXPECT_THAT(r.body, HasSubstr("class=\"sidebar\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/devices\">Back to Trusted devices</a>"));
}

// One line break more than the handler's own text has: the plain error answer adds the second.
constexpr char kTooMany[] = "too many devices are asking right now; try again in a few minutes\n\n";

// Opens a join request from the device the proxy names `address` and returns the asking
// browser's join cookie.
std::string Ask(test::TestDashboard& d, const std::string& address = "192.168.1.20") {
  // No session cookie is passed, since asking has to work for a browser that is not trusted yet.
  http::Response r = d.Post("/join", "", "", {{"X-Forwarded-For", address}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/join");
  return test::TestDashboard::CookieOf(r, "pelmor_join");
}

// The table holds a hash of the secret, so the cookie's value is hashed the same way to find its
// entry. An empty result means no entry matches. It takes no lock, so call it while no other
// thread is posting.
std::string CodeOf(const test::TestDashboard& d, const std::string& cookie) {
  for (const auto& [code, pending] : d.app.pending) {
    if (pending.secret == HashToken(cookie.substr(std::string("pelmor_join=").size()))) return code;
  }
  return "";
}

// Follows one request from asking to session, and repeats the approval and the last visit to show
// that each works once.
TEST(JoinTest, AnApprovedBrowserGetsItsSessionOnce) {
  test::TestDashboard d;
  const std::string trusted = d.SignIn();
  // Set after the trusted device signed in, so the registry's second entry can be recognised as
  // the asking browser's.
  d.agent = "Mozilla/5.0 (Windows NT 10.0) Firefox/120.0";
  http::Response asked = d.Post("/join", "");
  // 76 characters are "pelmor_join=" (12) and the secret (64); what follows is the cookie's
  // attributes.
  EXPECT_EQ(test::TestDashboard::SetCookieField(asked, "pelmor_join").substr(76),
            "; Path=/join; Max-Age=300; HttpOnly; SameSite=Lax");
  const std::string join = test::TestDashboard::CookieOf(asked, "pelmor_join");
  const std::string code = CodeOf(d, join);
  ASSERT_EQ(code.size(), 6u);

  http::Response waiting = d.Get("/join", join);
  EXPECT_EQ(waiting.status, 200);
  // The code is shown in two groups of three. The page reloads every five seconds, which is how
  // the waiting browser learns of its approval.
  EXPECT_THAT(waiting.body, HasSubstr(code.substr(0, 3) + " " + code.substr(3)));
  EXPECT_THAT(waiting.body, HasSubstr(R"(<meta http-equiv="refresh" content="5">)"));

  // A "+" in a form body decodes to a space, so this is the code typed with the gap the page
  // shows; the handler drops it before the lookup.
  http::Response approved =
      d.Post("/devices/approve", "code=" + code.substr(0, 3) + "+" + code.substr(3), trusted,
             {{"Referer", "https://pelmor.local/devices"}});
  EXPECT_EQ(approved.status, 303);
  EXPECT_EQ(approved.header.Get("Location"), "/devices");
  std::optional<Registry> registry = ReadRegistry(d.app);
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->devices.size(), 2u) << "trusted before its browser comes back";
  EXPECT_EQ(registry->devices[1].agent, "Mozilla/5.0 (Windows NT 10.0) Firefox/120.0");

  // The request is still in the table, as its browser has not been back. Its token is set, though,
  // and that makes the second approval fail, so one request cannot register two devices.
  http::Response twice = d.Post("/devices/approve", "code=" + code, trusted);
  ExpectNoSuchCode(twice);

  http::Response in = d.Get("/join", join);
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header.Get("Location"), "/");
  // Max-Age=0 makes the browser drop the cookie at once. The path must equal the one it was set
  // with, or the browser would keep the old cookie.
  EXPECT_EQ(test::TestDashboard::SetCookieField(in, "pelmor_join"),
            "pelmor_join=; Path=/join; Max-Age=0; HttpOnly; SameSite=Lax");
  const std::string session = test::TestDashboard::CookieOf(in, "pelmor_session");
  EXPECT_THAT(test::TestDashboard::SetCookieField(in, "pelmor_session"),
              HasSubstr("Expires=Tue, 09 Mar 2027 12:00:00 GMT"));
  EXPECT_EQ(d.Get("/devices", session).status, 200);

  // The entry was erased by the visit before, so the old cookie matches nothing. The page must not
  // refresh, as no later load could change the answer.
  http::Response gone = d.Get("/join", join);
  EXPECT_EQ(gone.status, 410);
  EXPECT_THAT(gone.body, HasSubstr("That request has expired or was already used."));
  EXPECT_THAT(gone.body, Not(HasSubstr("http-equiv=\"refresh\"")));
}

TEST(JoinTest, ANinthAskingBrowserIsTurnedAway) {
  test::TestDashboard d;
  // Each request has its own address, so the limit of two per address stays out of play and the
  // ninth meets the limit on the whole table.
  for (int i = 0; i < 8; ++i)
    ASSERT_FALSE(Ask(d, fmt::format("192.168.1.{}", 20 + i)).empty()) << i;
  http::Response ninth = d.Post("/join", "", "", {{"X-Forwarded-For", "192.168.1.99"}});
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, kTooMany);
  // After five minutes the table empties and asking works again.
  d.now += 301s;
  // 301 s have passed, not 300, because a request exactly 300 s old is still kept. Asking sweeps
  // the table first, so the new request is the one entry left.
  EXPECT_FALSE(Ask(d).empty());
  EXPECT_EQ(d.app.pending.size(), 1u);
}

// One device cannot keep everyone else out: it holds at most two live requests, and the others
// still find room.
TEST(JoinTest, OneAddressHoldsAtMostTwoRequests) {
  test::TestDashboard d;
  const std::string trusted = d.SignIn();
  const std::string first = Ask(d, "192.168.1.66");
  ASSERT_FALSE(Ask(d, "192.168.1.66").empty());
  // Staggers the ages: the first two requests are now 100 s older than those that follow, which
  // the last step relies on.
  d.now += 100s;
  http::Response third = d.Post("/join", "", "", {{"X-Forwarded-For", "192.168.1.66"}});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, kTooMany);
  // Two places are taken, so six more fill the table to exactly eight.
  for (int i = 0; i < 6; ++i)
    ASSERT_FALSE(Ask(d, fmt::format("192.168.1.{}", 20 + i)).empty()) << i;
  EXPECT_EQ(d.app.pending.size(), 8u) << "nothing was evicted";

  // A finished request gives its place back to its device.
  ASSERT_EQ(d.Post("/devices/approve", "code=" + CodeOf(d, first), trusted).status, 303);
  // Approval alone frees no place; the entry goes when its browser collects the session.
  ASSERT_EQ(d.Get("/join", first).status, 303);
  EXPECT_FALSE(Ask(d, "192.168.1.66").empty());
  EXPECT_EQ(d.Post("/join", "", "", {{"X-Forwarded-For", "192.168.1.66"}}).status, 429);
  // So does an expired one, 300 s after it was asked.
  d.now += 201s;
  // At 301 s the remaining request from the start has run out, while the one asked at 100 s is 201
  // s old and still counts, so one place is free.
  EXPECT_FALSE(Ask(d, "192.168.1.66").empty());
}

TEST(JoinTest, ARequestLivesFiveMinutes) {
  test::TestDashboard d;
  const std::string trusted = d.SignIn();
  const std::string join = Ask(d);
  const std::string code = CodeOf(d, join);
  d.now += 300s;
  EXPECT_EQ(d.Get("/join", join).status, 200) << "at exactly 300 s";
  d.now += 1s;
  EXPECT_EQ(d.Get("/join", join).status, 410);
  http::Response late = d.Post("/devices/approve", "code=" + code, trusted);
  ExpectNoSuchCode(late);
}

TEST(JoinTest, UnknownBrowsersSeeTheExpiredPage) {
  test::TestDashboard d;
  // Leaves a live request in the table, so the cookies below fail by not matching it rather than
  // for want of entries.
  Ask(d);
  // No cookie, an empty one and a secret of the right length that was not handed out get the same
  // page as an expired request.
  for (const std::string& cookie :
       {std::string(), std::string("pelmor_join="), "pelmor_join=" + std::string(64, 'f')}) {
    http::Response r = d.Get("/join", cookie);
    EXPECT_EQ(r.status, 410) << cookie;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r.body, HasSubstr("Ask again"));
  }
}

TEST(JoinTest, TypedCodesKeepOnlyTheirDigits) {
  const struct {
    std::string typed, want;
  } cases[] = {{"123 456", "123456"}, {"123-456", "123456"},  {"12a3b456", "123456"}, {"", ""},
               {"abc", ""},           {" 004 217 ", "004217"}};
  for (const auto& c : cases) EXPECT_EQ(JoinCodeDigits(c.typed), c.want) << c.typed;
}

TEST(JoinCodeTest, CodesKeepLeadingZerosAndDrawsPastTheLastMillionAreRedrawn) {
  // Each draw is four big-endian bytes; 4294000000 and above lie past the last whole million.
  std::vector<std::string> draws = {std::string("\xff\xff\xff\xff", 4),
                                    std::string("\xff\xf1\x3d\x80", 4),   // 4294000000: redrawn
                                    std::string("\x00\x00\x10\xf9", 4)};  // 4345
  size_t next = 0;
  // `next` counts the draws, which shows that two were thrown away. at() throws if the generator
  // asks for more than were scripted.
  RandomSource random = [&](size_t n) -> base::Result<std::string> {
    EXPECT_EQ(n, 4u);
    return draws.at(next++);
  };
  EXPECT_EQ(*NewJoinCode(random), "004345");
  EXPECT_EQ(next, 3u);

  draws = {std::string("\x00\x00\x10\xf9", 4)};
  next = 0;
  EXPECT_EQ(*NewJoinCode(random), "004345");
  // One below the limit, and its last six digits are 999999, so the highest code can still be
  // drawn.
  draws = {std::string("\xff\xf1\x3d\x7f", 4)};  // 4293999999, the last one kept
  next = 0;
  EXPECT_EQ(*NewJoinCode(random), "999999");

  RandomSource broken = [](size_t) -> base::Result<std::string> {
    return base::Fail(base::Errorf("no entropy"));
  };
  // An error from the source ends the drawing; it is not tried again.
  EXPECT_FALSE(NewJoinCode(broken));
}

TEST(JoinCodeTest, RealCodesAreSixDigits) {
  for (int i = 0; i < 200; ++i) {
    base::Result<std::string> code = NewJoinCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    ASSERT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(JoinTest, ShownCodesKeepTheirLeadingZeros) {
  test::TestDashboard d;
  const std::string join = Ask(d);
  // Replace the drawn code by one below 100000, as a draw of 4217 gives.
  auto node = d.app.pending.extract(d.app.pending.begin());
  // The key and the field hold the same code and must change together: approval looks up by key,
  // the page prints the field. The node is taken out because a key cannot be changed inside the
  // map.
  node.key() = "004217";
  node.mapped().code = "004217";
  d.app.pending.insert(std::move(node));
  EXPECT_THAT(d.Get("/join", join).body, HasSubstr("<p class=\"code\">004 217</p>"));
}

// Approvals and redemptions register under the one lock, so none of them loses another's entry.
TEST(JoinTest, ConcurrentApprovalsAndSignInsKeepEveryDevice) {
  test::TestDashboard d;
  const std::string trusted = d.SignIn();
  std::vector<std::string> codes;
  // The requests are opened before any thread starts, so CodeOf reads an undisturbed table. Eight
  // addresses fill it without meeting the limit per address.
  for (int i = 0; i < 8; ++i) codes.push_back(CodeOf(d, Ask(d, fmt::format("10.0.0.{}", i))));
  std::vector<std::thread> threads;
  std::atomic<int> approved{0};
  for (const std::string& code : codes) {
    threads.emplace_back([&, code] {
      if (d.Post("/devices/approve", "code=" + code, trusted).status == 303) ++approved;
    });
  }
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { (void)d.Get("/devices", trusted); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(approved, 8);
  std::optional<Registry> registry = ReadRegistry(d.app);
  ASSERT_TRUE(registry);
  // Eight approved devices and the one that signed in. A registry write that overwrote another
  // would leave fewer.
  EXPECT_EQ(registry->devices.size(), 9u);
}

}  // namespace
}  // namespace pelmor::dashboard
