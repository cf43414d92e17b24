/*
 * Checks ParseUrl and the Url it returns against a fixed table of inputs and expected one-line
 * accounts. Describe flattens a result into such a line, with either the error text or the stored
 * fields followed by what Hostname, Port and String derive from them. Comparing the whole line
 * means that a change in one field shows up even in a case written with another field in mind. The
 * test therefore covers parsing, the split of host and port, and writing the URL back in one pass.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http/url.h"

namespace pelmor::http {
namespace {

// The same one-line account of a parse as the Go 1.19 program that produced the table printed.
std::string Describe(const base::Result<Url>& parsed) {
  // A failed parse has no Url to look at, so its account is "ERR " and the message. The message
  // already holds the "parse" prefix and the quoted input, so the table pins down both the wording
  // and how much of the input is named.
  if (!parsed) return "ERR " + parsed.error().message();
  const Url& u = *parsed;
  // Joined with bars so that a missing password differs from a missing user: "u@h" gives
  // "u|false|", "u:p@" gives "u|true|p", and a URL with no user part gives an empty text.
  std::string user =
      u.has_user ? fmt::format("{}|{}|{}", u.username, u.has_password, u.password) : "";
  // The labels, their order and the single spaces are part of each expected line, so a field added
  // or renamed here has to be changed in every successful row as well. Values go in unquoted: for
  // the path "/a b" the account reads "path=/a b raw_path=", with the space inside the value.
  return fmt::format(
      "scheme={} opaque={} user={} host={} path={} raw_path={} force={} query={} frag={} "
      "raw_frag={} omit={} hostname={} port={} string={}",
      u.scheme, u.opaque, user, u.host, u.path, u.raw_path, u.force_query, u.raw_query, u.fragment,
      u.raw_fragment, u.omit_host, u.Hostname(), u.Port(), u.String());
}

TEST(ParseUrlTest, MatchesGo) {
  struct Case {
    // The text handed to ParseUrl, with C++ escapes already resolved: "\x01" in the table is one
    // control byte. The expected message spells it as a backslash followed by "x01", which is why
    // the backslash is doubled there.
    std::string_view raw;
    // The complete account, compared character by character. Long ones are written as adjacent
    // literals that the compiler joins, so a space at the end of one piece separates two fields,
    // and losing it breaks the row.
    std::string_view want;
  };
  // Printed by Go 1.19's url.Parse, the URL's fields, Hostname, Port and String.
  const Case kCases[] = {
      {"http://:8123/api",
       "scheme=http opaque= user= host=:8123 path=/api raw_path= force=false query= frag= "
       "raw_frag= omit=false hostname= port=8123 string=http://:8123/api"},
      {"http://:8123",
       "scheme=http opaque= user= host=:8123 path= raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port=8123 string=http://:8123"},
      {"http://:0",
       "scheme=http opaque= user= host=:0 path= raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port=0 string=http://:0"},
      {"http://:",
       "scheme=http opaque= user= host=: path= raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=http://:"},
      {"HTTP://:80/x?y=1",
       "scheme=http opaque= user= host=:80 path=/x raw_path= force=false query=y=1 frag= raw_frag= "
       "omit=false hostname= port=80 string=http://:80/x?y=1"},
      {"https://:443/",
       "scheme=https opaque= user= host=:443 path=/ raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port=443 string=https://:443/"},
      {"http://host:80/",
       "scheme=http opaque= user= host=host:80 path=/ raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname=host port=80 string=http://host:80/"},
      {"http://[::1]:80/a",
       "scheme=http opaque= user= host=[::1]:80 path=/a raw_path= force=false query= frag= "
       "raw_frag= omit=false hostname=::1 port=80 string=http://[::1]:80/a"},
      {"http://[fe80::1%25eth0]:8080/",
       "scheme=http opaque= user= host=[fe80::1%eth0]:8080 path=/ raw_path= force=false query= "
       "frag= raw_frag= omit=false hostname=fe80::1%eth0 port=8080 "
       "string=http://[fe80::1%25eth0]:8080/"},
      {"http://10.0.5.2:8080/health?full=1",
       "scheme=http opaque= user= host=10.0.5.2:8080 path=/health raw_path= force=false "
       "query=full=1 frag= raw_frag= omit=false hostname=10.0.5.2 port=8080 "
       "string=http://10.0.5.2:8080/health?full=1"},
      {"http://:80/a%20b",
       "scheme=http opaque= user= host=:80 path=/a b raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port=80 string=http://:80/a%20b"},
      {"http://:80/a%2fb",
       "scheme=http opaque= user= host=:80 path=/a/b raw_path=/a%2fb force=false query= frag= "
       "raw_frag= omit=false hostname= port=80 string=http://:80/a%2fb"},
      {"http://:80/a b",
       "scheme=http opaque= user= host=:80 path=/a b raw_path=/a b force=false query= frag= "
       "raw_frag= omit=false hostname= port=80 string=http://:80/a%20b"},
      {"http://:x", "ERR parse \"http://:x\": invalid port \":x\" after host"},
      {"http://[::1", "ERR parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]x", "ERR parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://a b:80/", "ERR parse \"http://a b:80/\": invalid character \" \" in host name"},
      {"http://%41:80/", "ERR parse \"http://%41:80/\": invalid URL escape \"%41\""},
      {"http://:80/%zz", "ERR parse \"http://:80/%zz\": invalid URL escape \"%zz\""},
      {"http://u:p@:80/",
       "scheme=http opaque= user=u|true|p host=:80 path=/ raw_path= force=false query= frag= "
       "raw_frag= omit=false hostname= port=80 string=http://u:p@:80/"},
      {"http://u@h/",
       "scheme=http opaque= user=u|false| host=h path=/ raw_path= force=false query= frag= "
       "raw_frag= omit=false hostname=h port= string=http://u@h/"},
      {"http://u%40x:p%3A@h/",
       "scheme=http opaque= user=u@x|true|p: host=h path=/ raw_path= force=false query= frag= "
       "raw_frag= omit=false hostname=h port= string=http://u%40x:p%3A@h/"},
      {"http://u^:p@h/", "ERR parse \"http://u^:p@h/\": net/url: invalid userinfo"},
      {":80", "ERR parse \":80\": missing protocol scheme"},
      {"://x", "ERR parse \"://x\": missing protocol scheme"},
      {"",
       "scheme= opaque= user= host= path= raw_path= force=false query= frag= raw_frag= omit=false "
       "hostname= port= string="},
      {"*",
       "scheme= opaque= user= host= path=* raw_path= force=false query= frag= raw_frag= omit=false "
       "hostname= port= string=*"},
      {"1http://x", "ERR parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"mailto:a@b",
       "scheme=mailto opaque=a@b user= host= path= raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=mailto:a@b"},
      {"a:b/c",
       "scheme=a opaque=b/c user= host= path= raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=a:b/c"},
      {"/a:b",
       "scheme= opaque= user= host= path=/a:b raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=/a:b"},
      {"./a:b",
       "scheme= opaque= user= host= path=./a:b raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=./a:b"},
      {"a/b:c",
       "scheme= opaque= user= host= path=a/b:c raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=a/b:c"},
      {"http:/path",
       "scheme=http opaque= user= host= path=/path raw_path= force=false query= frag= raw_frag= "
       "omit=true hostname= port= string=http:/path"},
      {"http:///path",
       "scheme=http opaque= user= host= path=/path raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=http:///path"},
      {"http://:80/x#frag",
       "scheme=http opaque= user= host=:80 path=/x raw_path= force=false query= frag=frag "
       "raw_frag= omit=false hostname= port=80 string=http://:80/x#frag"},
      {"http://:80/x#a%20b",
       "scheme=http opaque= user= host=:80 path=/x raw_path= force=false query= frag=a b raw_frag= "
       "omit=false hostname= port=80 string=http://:80/x#a%20b"},
      {"http://:80/x#%zz", "ERR parse \"http://:80/x#%zz\": invalid URL escape \"%zz\""},
      {"http://:80/x?",
       "scheme=http opaque= user= host=:80 path=/x raw_path= force=true query= frag= raw_frag= "
       "omit=false hostname= port=80 string=http://:80/x?"},
      {"http://:80/x?a?",
       "scheme=http opaque= user= host=:80 path=/x raw_path= force=false query=a? frag= raw_frag= "
       "omit=false hostname= port=80 string=http://:80/x?a?"},
      {"http://h\x01/", "ERR parse \"http://h\\x01/\": net/url: invalid control character in URL"},
      {"http://:80/é",
       "scheme=http opaque= user= host=:80 path=/é raw_path=/é force=false query= frag= raw_frag= "
       "omit=false hostname= port=80 string=http://:80/%C3%A9"},
      {"//h/p",
       "scheme= opaque= user= host=h path=/p raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname=h port= string=//h/p"},
      {"///p",
       "scheme= opaque= user= host= path=///p raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname= port= string=///p"},
      {"http://h:80:90/",
       "scheme=http opaque= user= host=h:80:90 path=/ raw_path= force=false query= frag= raw_frag= "
       "omit=false hostname=h:80 port=90 string=http://h:80:90/"},
      {"http://[::1]:80:90/",
       "ERR parse \"http://[::1]:80:90/\": invalid port \":80:90\" after host"},
      {"http://h/%41",
       "scheme=http opaque= user= host=h path=/A raw_path=/%41 force=false query= frag= raw_frag= "
       "omit=false hostname=h port= string=http://h/%41"},
  };
  // Rows are independent of each other: each call to ParseUrl builds its own Url, so they can be
  // added or reordered freely.
  for (const Case& c : kCases) {
    // EXPECT_EQ rather than ASSERT_EQ lets the loop go on after a mismatch, so one run lists every
    // row that differs. The streamed input tells which row it was.
    EXPECT_EQ(Describe(ParseUrl(c.raw)), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace pelmor::http
