/*
 * Pins down the exact text that cookies, HTTP dates and header keys are written as, and what is
 * accepted when they are read. The cookie tests are tables: each row pairs an input with the full
 * expected result, so a change in attribute order or spacing fails as well. The date and header
 * tests live here too, since cookies rest on both: Expires goes through FormatTime, and reading
 * relies on canonical header keys.
 */
#include "base/http/cookie.h"

#include <gtest/gtest.h>

#include "base/http/header.h"
#include "base/http/httptime.h"
#include "base/http/request.h"

namespace pelmor::http {
namespace {

// A time given as seconds since 1970, so that expected dates can be checked against plain numbers.
base::Time Unix(int64_t seconds) { return base::Time(std::chrono::seconds(seconds)); }

// Cookie.String of Go 1.19 for the same fields.
TEST(CookieTest, StringAsGo) {
  auto make = [](std::string name, std::string value) {
    Cookie cookie;
    cookie.name = std::move(name);
    cookie.value = std::move(value);
    return cookie;
  };
  struct Case {
    Cookie cookie;
    std::string want;
  };
  std::vector<Case> cases = {
      {make("session", "abc123"), "session=abc123"},
      {make("s", "a b"), "s=\"a b\""},
      {make("s", " lead"), "s=\" lead\""},
      {make("s", "trail,"), "s=\"trail,\""},
      {make("s", "x\"y;z\\w\x01"), "s=xyzw"},
      {make("s", ""), "s="},
      {make("bad name", "v"), ""},
      {make("", "v"), ""},
  };
  // Takes the cookie by value, applies one change to it and appends the result to the table; the
  // rows must all be in before the loop that checks them.
  auto with = [&](Cookie cookie, auto change, std::string want) {
    change(cookie);
    cases.push_back({std::move(cookie), std::move(want)});
  };
  // Both the ';' and the 0x7f byte are dropped, and the text around them closes up: "/a;b" becomes
  // "/ab".
  with(
      make("p", "v"), [](Cookie& c) { c.path = "/a;b\x7f/c"; }, "p=v; Path=/ab/c");
  with(
      make("d", "v"), [](Cookie& c) { c.domain = ".example.com"; }, "d=v; Domain=example.com");
  with(
      make("d", "v"), [](Cookie& c) { c.domain = "example.com"; }, "d=v; Domain=example.com");
  with(
      make("d", "v"), [](Cookie& c) { c.domain = "bad domain"; }, "d=v");
  // Fails as a domain name for want of a letter or '-', then passes as an IPv4 address.
  with(
      make("d", "v"), [](Cookie& c) { c.domain = "127.0.0.1"; }, "d=v; Domain=127.0.0.1");
  // The colons rule it out both as a name and as an address, so the cookie goes out without a
  // Domain.
  with(
      make("d", "v"), [](Cookie& c) { c.domain = "::1"; }, "d=v");
  with(
      make("e", "v"), [](Cookie& c) { c.expires = Unix(1709618889); },
      "e=v; Expires=Tue, 05 Mar 2024 06:08:09 GMT");
  // The epoch itself is a real expiry: it differs from base::kZeroTime, which stands for no
  // attribute.
  with(
      make("e", "v"), [](Cookie& c) { c.expires = Unix(0); },
      "e=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  with(
      make("m", "v"), [](Cookie& c) { c.max_age = 3600; }, "m=v; Max-Age=3600");
  with(
      make("m", "v"), [](Cookie& c) { c.max_age = -1; }, "m=v; Max-Age=0");
  // With every attribute set, the row fixes their order.
  with(
      make("all", "v"),
      [](Cookie& c) {
        c.path = "/";
        c.domain = "example.org";
        c.expires = Unix(1709618889);
        c.max_age = 60;
        c.http_only = true;
        c.secure = true;
        c.same_site = SameSite::kStrict;
      },
      "all=v; Path=/; Domain=example.org; Expires=Tue, 05 Mar 2024 06:08:09 GMT; Max-Age=60; "
      "HttpOnly; Secure; SameSite=Strict");
  with(
      make("l", "v"), [](Cookie& c) { c.same_site = SameSite::kLax; }, "l=v; SameSite=Lax");
  with(
      make("n", "v"), [](Cookie& c) { c.same_site = SameSite::kNone; }, "n=v; SameSite=None");
  with(
      make("x", "v"), [](Cookie& c) { c.same_site = SameSite::kDefault; }, "x=v");
  // The immediate expiry a logout writes.
  with(
      make("gone", ""),
      [](Cookie& c) {
        c.path = "/";
        c.expires = Unix(1);
        c.max_age = -1;
      },
      "gone=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
  for (const Case& c : cases) EXPECT_EQ(c.cookie.String(), c.want) << c.cookie.name;

  // Relies on the first row being the valid "session" cookie; the one with the bad name must leave
  // the header as it was.
  Header header;
  SetCookie(header, cases[0].cookie);
  SetCookie(header, make("bad name", "v"));
  EXPECT_EQ(header.Values("Set-Cookie"), std::vector<std::string>{"session=abc123"});
}

// Request.Cookies of Go 1.19 for the same Cookie header.
TEST(CookieTest, ReadAsGo) {
  struct Case {
    std::string line;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // In the fourth row the stray quote drops just that pair, and "b=" is kept with an empty value.
  // Repeated names are all returned, in order. The unterminated quote is not stripped, so it
  // counts as a bad byte and nothing is left.
  const Case cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"  a=1 ;b=\"q\" ; c", {{"a", "1"}, {"b", "q"}, {"c", ""}}},
      {"bad name=1; ok=2", {{"ok", "2"}}},
      {"a=x\"y; b=;c=3", {{"b", ""}, {"c", "3"}}},
      {"a=1;a=2", {{"a", "1"}, {"a", "2"}}},
      {"=x; y=\"\"", {{"y", ""}}},
      {"k=\"unterminated", {}},
  };
  for (const Case& c : cases) {
    Header header;
    // The lower-case key checks that Add makes it canonical, which the reader's exact comparison
    // needs.
    header.Add("cookie", c.line);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Cookie& cookie : ReadCookies(header)) got.emplace_back(cookie.name, cookie.value);
    EXPECT_EQ(got, c.want) << c.line;
  }
  Request request;
  request.header.Add("Cookie", "a=1; sid=xyz");
  ASSERT_TRUE(request.GetCookie("sid"));
  EXPECT_EQ(request.GetCookie("sid")->value, "xyz");
  EXPECT_FALSE(request.GetCookie("none"));
}

TEST(HttpTimeTest, FormatsAndParsesGoForms) {
  // The 900 milliseconds are cut off, not rounded up to second 10.
  EXPECT_EQ(FormatTime(Unix(1709618889) + std::chrono::milliseconds(900)),
            "Tue, 05 Mar 2024 06:08:09 GMT");
  // One moment in the three accepted forms; the last has a space in place of the day's leading
  // zero.
  for (const char* text : {"Thu, 01 Jun 2023 12:30:45 GMT", "Thursday, 01-Jun-23 12:30:45 GMT",
                           "Thu Jun  1 12:30:45 2023"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, Unix(1685622645)) << text;
  }
  EXPECT_FALSE(ParseTime("garbage"));
  // The first form ends in a literal GMT, so another zone name matches none of the three.
  EXPECT_FALSE(ParseTime("Thu, 01 Jun 2023 12:30:45 UTC"));
  // This text matches the first form, and the calendar check rejects it afterwards.
  EXPECT_FALSE(ParseTime("Thu, 31 Feb 2023 12:30:45 GMT"));
}

TEST(HeaderTest, CanonicalKeysAndLookups) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Header header;
  header.Add("x-a", "1");
  header.Add("X-A", "2");
  EXPECT_EQ(header.Get("X-a"), "1");
  EXPECT_EQ(header.Values("x-a"), (std::vector<std::string>{"1", "2"}));
  // Set removes both earlier values, which were stored under the one key X-A.
  header.Set("x-a", "3");
  EXPECT_EQ(header.Values("X-A"), std::vector<std::string>{"3"});
  header.Del("X-A");
  EXPECT_FALSE(header.Has("x-a"));
}

}  // namespace
}  // namespace pelmor::http
