/*
 * Checks escaping, query parsing, query encoding and status texts against fixed expected values.
 * Escaping is tested in both directions, and queries are compared through their encoded form.
 */
#include "base/http/url.h"

#include <gtest/gtest.h>

#include "base/http/status.h"

namespace pelmor::http {
namespace {

// Reference values printed by Go 1.19's net/url.
TEST(UrlTest, EscapeAsGo) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f", "a%2Fb%3Fc=d&e%23f"},
      {"~-_.", "~-_.", "~-_."},
      {"\xc3\xbc\xe2\x82\xac", "%C3%BC%E2%82%AC", "%C3%BC%E2%82%AC"},
      {"$&+,/:;=?@", "%24%26%2B%2C%2F%3A%3B%3D%3F%40", "$&+%2C%2F:%3B=%3F@"},
      {"!*'()[]{}|\\^`\"<>%", "%21%2A%27%28%29%5B%5D%7B%7D%7C%5C%5E%60%22%3C%3E%25",
       "%21%2A%27%28%29%5B%5D%7B%7D%7C%5C%5E%60%22%3C%3E%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // Decodes the expected text, not the output of the call above, so a fault in escaping cannot
    // hide one in unescaping.
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
}

TEST(UrlTest, UnescapeAsGo) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(QueryUnescape("%e2%82%ac").value(), "\xe2\x82\xac");
  // Wrong digits, one digit missing and both missing: each is an error that quotes what was found.
  for (const char* bad : {"%zz", "%4", "%"}) {
    auto q = QueryUnescape(bad);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), std::string("invalid URL escape \"") + bad + "\"");
    EXPECT_FALSE(PathUnescape(bad));
  }
  // The message quotes the three characters of the bad escape, without the text around them.
  EXPECT_EQ(QueryUnescape("x%zzy").error().message(), "invalid URL escape \"%zz\"");
}

TEST(UrlTest, ParseQueryAndEncodeAsGo) {
  struct Case {
    std::string in, encoded, error;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", "a=1&a=3&b=2", ""},
      {"x=%zz&y=2", "y=2", "invalid URL escape \"%zz\""},
      {"a;b=1&c=2", "c=2", "invalid semicolon separator in query"},
      {"&&k&=v&k2=", "=v&k=&k2=", ""},
      {"q=a+b%26c&r=%", "q=a+b%26c", "invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    // A bad pair does not end the parse: "x=%zz&y=2" still yields "y=2", with the error beside it
    // in `status`.
    ParsedQuery parsed = ParseQuery(c.in);
    EXPECT_EQ(parsed.values.Encode(), c.encoded) << c.in;
    EXPECT_EQ(base::MessageOf(parsed.status), c.error) << c.in;
  }
  Values values;
  values.Add("z", "last");
  values.Add("a b", "x y");
  values.Add("a", "1");
  values.Add("a", "&=");
  values.Add("m", "");
  // Keys come out sorted, while the values of one key keep the order they were added in; an empty
  // value still gets its "=".
  EXPECT_EQ(values.Encode(), "a=1&a=%26%3D&a+b=x+y&m=&z=last");
  EXPECT_EQ(values.Get("a"), "1");
  // Set replaces both values of "a", not just the first.
  values.Set("a", "only");
  values.Del("z");
  EXPECT_EQ(values.Encode(), "a=only&a+b=x+y&m=");
}

TEST(StatusTest, TextAsGo) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  // An unknown code gives an empty text.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace pelmor::http
