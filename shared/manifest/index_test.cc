/*
 * Pins the index rules together with their exact messages, the size limit and strict decoding of
 * ParseIndex, and the address resolution of besideList. Most index tests start from goodApp, an
 * entry that passes, and change one thing, so the expected message can be traced to that change.
 * Oversized and unusual inputs are built in code by icon and indexOfSize, which keeps their
 * lengths exact.
 */
#include "shared/manifest/index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "base/quote.h"

namespace pelmor::manifest {
namespace {

const std::string kP = "manifest: invalid: ";
// 64 times b meets both the length and the lower-case hex rule.
const std::string kId = "sha256:" + std::string(64, 'b');

// Lets a case state its markup in plain text and still get past the prefix and base64 checks.
std::string icon(std::string_view svg) {
  return "data:image/svg+xml;base64," + base::kBase64Std.Encode(svg);
}

// An entry that passes every rule. A second call with the default name yields a duplicate; another
// name yields a second valid entry.
App goodApp(std::string name = "mealie") {
  App a;
  a.name = std::move(name);
  a.available = true;
  a.version = "1.2.0";
  a.identity = kId;
  a.title = "Mealie";
  a.functionality = "plans your meals";
  a.description = "Recipes & meal plans <for the family>.";
  a.icon = icon(R"(<svg xmlns="http://www.w3.org/2000/svg"><circle r="4"/></svg>)");
  a.homepage = "https://mealie.io";
  return a;
}

// One change to a valid index and the exact message it must bring.
struct IndexCase {
  std::string label;
  std::function<void(Index&)> change;
  std::string want;  // "" for an index that passes
};

TEST(IndexValidateTest, RulesWithTheirTexts) {
  // Adds 11 bytes around the body, 5 for "<svg>" and 6 for "</svg>", hence the 16384 - 11 spaces
  // that fill an icon to exactly the limit.
  auto svgWith = [](std::string body) { return "<svg>" + body + "</svg>"; };
  const std::vector<IndexCase> cases = {
      {"good", [](Index&) {}, ""},
      {"no apps", [](Index& x) { x.apps.clear(); }, kP + "index lists no apps"},
      {"name", [](Index& x) { x.apps[0].name = "Mealie"; },
       kP + R"(index app name "Mealie" is not a slug)"},
      {"twice", [](Index& x) { x.apps.push_back(goodApp()); },
       kP + R"(index lists "mealie" twice)"},
      {"title of Unicode spaces", [](Index& x) { x.apps[0].title = "\u2003\u00a0 \u3000"; },
       kP + R"(index app "mealie" has no title)"},
      {"no description", [](Index& x) { x.apps[0].description = " "; },
       kP + R"(index app "mealie" has no description)"},
      {"title line break", [](Index& x) { x.apps[0].title = "Mea\nlie"; },
       kP + "mealie title contains a line break or NUL"},
      {"functionality NUL", [](Index& x) { x.apps[0].functionality = std::string("a b\0", 4); },
       kP + "mealie functionality contains a line break or NUL"},
      {"functionality 1 word", [](Index& x) { x.apps[0].functionality = "  recipes "; },
       kP + R"(index app "mealie" functionality "  recipes " is 1 words, want 2 to 5)"},
      {"functionality 6 words", [](Index& x) { x.apps[0].functionality = "a b c d e f"; },
       kP + R"(index app "mealie" functionality "a b c d e f" is 6 words, want 2 to 5)"},
      {"functionality 5 words, edges spaced",
       [](Index& x) { x.apps[0].functionality = "\ta  b c d e\u00a0"; }, ""},
      {"homepage upper-case scheme", [](Index& x) { x.apps[0].homepage = "HTTPS://mealie.io/x"; },
       ""},
      {"homepage http", [](Index& x) { x.apps[0].homepage = "http://mealie.io"; },
       kP + R"(index app "mealie" homepage "http://mealie.io" is not an https URL)"},
      {"homepage empty", [](Index& x) { x.apps[0].homepage = ""; },
       kP + R"(index app "mealie" homepage "" is not an https URL)"},
      {"homepage without host", [](Index& x) { x.apps[0].homepage = "https:///x"; },
       kP + R"(index app "mealie" homepage "https:///x" is not an https URL)"},
      // Go's url.Parse takes any port digits and refuses a space in the host.
      {"homepage with a large port", [](Index& x) { x.apps[0].homepage = "https://m.io:99999"; },
       ""},
      {"homepage host with a space", [](Index& x) { x.apps[0].homepage = "https://a b"; },
       kP + R"(index app "mealie" homepage "https://a b" is not an https URL)"},
      {"not available, no release",
       [](Index& x) {
         // The icon is cleared as well, so an entry with neither release nor icon passes.
         App& a = x.apps[0];
         a.available = false;
         a.version = a.identity = a.icon = "";
       },
       ""},
      {"not available with a version",
       [](Index& x) {
         // The version stays at 1.2.0, and that alone is enough to fail.
         x.apps[0].available = false;
         x.apps[0].identity = "";
       },
       kP + R"(index app "mealie" names a release but is not available)"},
      {"available without identity", [](Index& x) { x.apps[0].identity = ""; },
       kP + R"(index app "mealie" is available without both a version and an identity)"},
      {"identity upper hex",
       [](Index& x) { x.apps[0].identity = "sha256:" + std::string(64, 'B'); },
       kP + "index app \"mealie\" identity \"sha256:" + std::string(64, 'B') +
           "\" is not sha256:<64 hex>"},
      {"version slash", [](Index& x) { x.apps[0].version = "1/2"; },
       kP + R"(index app "mealie" version "1/2" cannot name a file)"},
      {"version dot first", [](Index& x) { x.apps[0].version = ".1"; },
       kP + R"(index app "mealie" version ".1" cannot name a file)"},
      {"version with +_-.", [](Index& x) { x.apps[0].version = "v1.2_3+b-4"; }, ""},
      {"icon prefix case", [](Index& x) { x.apps[0].icon = "data:image/SVG+xml;base64,PHN2Zz4="; },
       kP + R"(index app "mealie" icon is not an SVG data URI)"},
      {"icon bad base64", [](Index& x) { x.apps[0].icon = "data:image/svg+xml;base64,PHN2Zz4*"; },
       kP + R"(index app "mealie" icon is not base64: illegal base64 data at input byte 7)"},
      {"icon bad padding", [](Index& x) { x.apps[0].icon = "data:image/svg+xml;base64,PHN2Zz4"; },
       kP + R"(index app "mealie" icon is not base64: illegal base64 data at input byte 4)"},
      {"icon base64 with CR LF",
       [](Index& x) { x.apps[0].icon = "data:image/svg+xml;base64,PHN2\r\nZz4="; }, ""},
      {"icon 16384 bytes",
       [&](Index& x) { x.apps[0].icon = icon(svgWith(std::string(16384 - 11, ' '))); }, ""},
      {"icon 16385 bytes",
       [&](Index& x) { x.apps[0].icon = icon(svgWith(std::string(16385 - 11, ' '))); },
       kP + R"(index app "mealie" icon is 16385 bytes, larger than 16384)"},
      {"icon not SVG", [](Index& x) { x.apps[0].icon = icon("<png/>"); },
       kP + R"(index app "mealie" icon is not SVG)"},
      {"icon upper-case script", [&](Index& x) { x.apps[0].icon = icon("<SVG><SCRIPT>"); },
       kP + R"(index app "mealie" icon contains "<script")"},
      {"icon dotted capital I", [&](Index& x) { x.apps[0].icon = icon("<svg><SCR\u0130PT>"); },
       kP + R"(index app "mealie" icon contains "<script")"},
      {"icon onload with space", [&](Index& x) { x.apps[0].icon = icon("<svg onload =x>"); },
       kP + R"(index app "mealie" icon carries an event handler "onload =")"},
      {"icon OnClick", [&](Index& x) { x.apps[0].icon = icon("<svg\tOnClick\n=x>"); },
       kP + "index app \"mealie\" icon carries an event handler \"onclick\\n=\""},
      {"icon onion", [&](Index& x) { x.apps[0].icon = icon("<svg> onion rings </svg>"); }, ""},
      {"icon on without letters", [&](Index& x) { x.apps[0].icon = icon("<svg on=1>"); }, ""},
      {"icon no icon", [](Index& x) { x.apps[0].icon = ""; }, ""},
      {"one bad entry refuses all",
       [](Index& x) {
         // The broken entry sits between two good ones. It is reached by index after both
         // insertions, as push_back may move the elements.
         x.apps.push_back(goodApp("paperless"));
         x.apps.push_back(goodApp("immich"));
         x.apps[1].homepage = "ftp://x";
       },
       kP + R"(index app "paperless" homepage "ftp://x" is not an https URL)"},
  };
  for (const IndexCase& c : cases) {
    // Built afresh for each case, so no change carries over to the next.
    Index x{{goodApp()}};
    c.change(x);
    base::Status got = x.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.label << ": " << got.error().message();
    } else {
      // ASSERT leaves the test at once: on a success there would be no error to read below.
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().message(), c.want) << c.label;
      EXPECT_TRUE(got.error().Is(kErrInvalid)) << c.label;
    }
  }
}

// Each piece is found before every later one.
TEST(IndexValidateTest, IconPiecesInOrder) {
  // Repeats the order of kIconPieces, which sits in an unnamed namespace out of reach from here,
  // so a change there has to be made here too.
  const std::vector<std::string> pieces = {
      "<script", "javascript:", "<foreignobject", "<iframe",  "<embed",
      "<object", "href=\"http", "href='http",     "url(http", "@import"};
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::string svg = "<svg>";
    // Appends the last piece first and piece k last. For k = 8 the icon reads "<svg> @import
    // url(http" and must be reported for "url(http": the order of the list decides, not the
    // position in the text. j-- > k compares before it decrements, so j runs from 9 down to k
    // inclusive.
    for (size_t j = pieces.size(); j-- > k;) svg += " " + pieces[j];
    Index x{{goodApp()}};
    x.apps[0].icon = icon(svg);
    base::Status got = x.Validate();
    ASSERT_FALSE(got) << pieces[k];
    EXPECT_EQ(got.error().message(),
              kP + "index app \"mealie\" icon contains " + base::Quote(pieces[k]))
        << pieces[k];
  }
}

// Measures the JSON with a one-letter description, then lengthens the description by what is
// lacking. If the short form took 700 bytes, size 307200 would need 307200 - 700 + 1 = 306501
// letters. This works because d is written as one byte without escaping. size must not be below
// the short form's length, or the unsigned subtraction may wrap round.
std::string indexOfSize(size_t size) {
  Index x{{goodApp()}};
  x.apps[0].description = "d";
  std::string text = *base::EncodeJson(x);
  x.apps[0].description = std::string(size - text.size() + 1, 'd');
  return *base::EncodeJson(x);
}

TEST(ParseIndexTest, SizeLimitIsInclusive) {
  std::string exact = indexOfSize(kMaxIndexSize);
  ASSERT_EQ(exact.size(), kMaxIndexSize);
  auto ok = ParseIndex(exact);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->apps.size(), 1u);

  // One byte more of the same valid content, so the size alone causes the refusal.
  auto big = ParseIndex(indexOfSize(kMaxIndexSize + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), kP + "index is 307201 bytes, larger than 307200");
  EXPECT_TRUE(big.error().Is(kErrInvalid));
}

// Both texts would also fail validation, one for its empty list and one for its missing fields,
// but decoding comes first and stops at the unknown key.
TEST(ParseIndexTest, RefusesUnknownKeysAtBothLevels) {
  for (std::string text : {std::string(R"({"apps":[],"serial":1})"),
                           std::string(R"({"apps":[{"name":"a","extra":true}]})")}) {
    auto got = ParseIndex(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with(kP + "index: json: unknown field"))
        << got.error().message();
  }
  auto bad = ParseIndex("[1]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(kP + "index: ")) << bad.error().message();
}

// The empty list decodes and then fails in Validate, whose message arrives without the "index: "
// that decoding errors get.
TEST(ParseIndexTest, ValidationFailureIsReturnedUnchanged) {
  auto got = ParseIndex(R"({"apps":[]})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kP + "index lists no apps");
}

TEST(BesideListTest, ResolvesBesideTheIndex) {
  // The last segment of the base path gives way to the relative path. A base without a path gains
  // the slash, /a/./b/../ shrinks to /a/, and the port is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"https://c.example/apps/index.json?v=2#top", "https://c.example/apps/mealie/1.0.json"},
      {"https://c.example", "https://c.example/mealie/1.0.json"},
      {"https://c.example/", "https://c.example/mealie/1.0.json"},
      {"https://c.example/a/./b/../index.json", "https://c.example/a/mealie/1.0.json"},
      {"https://c.example:8443/apps/", "https://c.example:8443/apps/mealie/1.0.json"},
  };
  for (const auto& [base_url, want] : cases) {
    auto got = besideList(base_url, "mealie/1.0.json");
    ASSERT_TRUE(got) << base_url << ": " << got.error().message();
    EXPECT_EQ(*got, want) << base_url;
  }
  // This message lacks the "invalid" part of kP. What follows the quoted address is the URL
  // library's wording, so the comparison stops before it.
  auto bad = besideList("not a url", "mealie/1.0.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(manifest: bad catalog URL "not a url": )"))
      << bad.error().message();
}

}  // namespace
}  // namespace pelmor::manifest
