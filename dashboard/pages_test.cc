/*
 * Checks whole pages as a browser gets them, signed in and not, and then the template set beneath
 * them on its own. The page tests look for pieces of HTML in the body, so a change of markup in
 * the templates can fail them. The set's tests feed small texts to PageSet::Parse and compare
 * errors and output exactly or in part.
 */
#include "dashboard/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kainjow/mustache.hpp>

#include "dashboard/page_set.h"
#include "dashboard/sessions.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The text after the first `from` up to the next `to`; without a `to`, the rest of the body. A
// missing `from` gives an empty string, which would satisfy a Not(HasSubstr) by itself, so such a
// check needs one beside it that expects some text.
std::string Between(const std::string& body, std::string_view from, std::string_view to) {
  const size_t a = body.find(from);
  if (a == std::string::npos) return "";
  const size_t b = body.find(to, a + from.size());
  return body.substr(a + from.size(), b == std::string::npos ? b : b - a - from.size());
}

TEST(PagesTest, TitlesFollowTheSection) {
  test::TestDashboard d;
  const std::string cookie = d.SignIn();
  EXPECT_EQ(Between(d.Get("/", cookie).body, "<title>", "</title>"), "Pelmor");
  EXPECT_EQ(Between(d.Get("/devices", cookie).body, "<title>", "</title>"),
            "Pelmor — Trusted devices");
  // Without the cookie "/" answers with the refusal page, whose shell has no section and so no
  // title of its own.
  EXPECT_EQ(Between(d.Get("/").body, "<title>", "</title>"), "Pelmor");
}

TEST(PagesTest, UntrustedPagesHaveNoSidebarNoHtmxAndNoDrawer) {
  test::TestDashboard d;
  const std::string cookie = d.SignIn();
  const std::string refused = d.Get("/devices").body;
  const std::string join = d.Get("/join").body;
  for (const std::string* page : {&refused, &join}) {
    EXPECT_THAT(*page, Not(HasSubstr("sidebar")));
    EXPECT_THAT(*page, Not(HasSubstr("htmx")));
    // The shell's model carries the drawer script for these pages too; it is their templates that
    // must leave it out.
    EXPECT_THAT(*page, Not(HasSubstr(std::string(DrawerScript()))));
    EXPECT_THAT(*page, HasSubstr("<script>" + std::string(ThemeScript()) + "</script>"));
  }
  EXPECT_THAT(refused, HasSubstr("This browser is not yet trusted by this home."));
  EXPECT_THAT(refused, HasSubstr("Ask a trusted device to let me in"));
  EXPECT_THAT(refused, HasSubstr("<code>sudo pelmor open</code>"));

  d.Installed({"photos"});
  const std::string home = d.Get("/", cookie).body;
  EXPECT_THAT(home, HasSubstr(R"(<aside class="sidebar" data-side="left" aria-hidden="false">)"));
  EXPECT_THAT(home, HasSubstr(R"(<script src="/htmx-2.0.11.min.js"></script>)"));
  EXPECT_THAT(home, HasSubstr("<script>" + std::string(DrawerScript()) + "</script>"));
  EXPECT_THAT(home, HasSubstr(R"(<a href="/" aria-current="page">)"));
  EXPECT_THAT(home, HasSubstr(R"(<a href="/devices">)"));
  EXPECT_THAT(home, HasSubstr("At a glance"));
}

TEST(PagesTest, TheDevicesPageMarksThisBrowsersRow) {
  test::TestDashboard d;
  d.agent = "Mozilla/5.0 (Windows NT 10.0) Chrome/120 Edg/120 <script>";
  const std::string other = d.SignIn();
  d.agent = "curl/8.0";
  // 30 days after 9 March is 8 April, so the two sign-ins show different dates in the table.
  d.now += std::chrono::hours(24 * 30);
  const std::string mine = d.SignIn();
  const std::string page = d.Get("/devices", mine).body;
  EXPECT_THAT(page, HasSubstr(R"(<a href="/devices" aria-current="page">)"));
  EXPECT_THAT(page, HasSubstr("title=\"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Edg/120 "
                              "&lt;script&gt;\">Edge on Windows</span></td>"));
  EXPECT_THAT(page, HasSubstr(R"(<span title="curl/8.0">curl</span> <span class="badge")"));
  EXPECT_THAT(page, HasSubstr("9 Mar 2026"));
  EXPECT_THAT(page, HasSubstr("8 Apr 2026"));
  // Starts after the visible label, not the title, which reads "curl/8.0", and so covers the
  // remainder of this browser's own row.
  const std::string my_row = Between(page, "curl</span>", "</tr>");
  EXPECT_THAT(my_row, HasSubstr("Sign out"));
  EXPECT_THAT(my_row, Not(HasSubstr("Revoke")));
  const std::string other_row = Between(page, "Edge on Windows</span>", "</tr>");
  EXPECT_THAT(other_row, HasSubstr("Revoke"));
  EXPECT_THAT(other_row, Not(HasSubstr("this device")));
  EXPECT_THAT(page, HasSubstr(R"(action="/devices/approve")"));
  EXPECT_THAT(page, HasSubstr(R"(placeholder="123 456")"));
  d.Installed({"photos"});
  EXPECT_THAT(d.Get("/", mine).body, HasSubstr("Edge on Windows · curl"));
}

TEST(PageSetTest, TheSetRefusesWhatWouldBreakPages) {
  // Faults found while a file is split into templates name the file, f.html; those found while
  // partials are expanded or the result parsed name the template. The loop starts from `a` at
  // depth 0 and stops at 17, an odd depth where `b` is being expanded, so its message names `b`
  // rather than `a`.
  const struct {
    std::string what, text, error;
  } cases[] = {
      {"unclosed section", "{{! template a }}\n{{#x}}", "template a: "},
      {"twice", "{{! template a }}\nx\n{{! template a }}\ny",
       "template f.html: a is defined twice"},
      {"unescaped value", "{{! template a }}\n{{{name}}}",
       "template f.html: name is written unescaped"},
      {"ampersand", "{{! template a }}\n{{& name}}", "template f.html: name is written unescaped"},
      {"missing partial", "{{! template a }}\n{{> b}}", "template a: no template b"},
      {"loop", "{{! template a }}\n{{> b}}\n{{! template b }}\n{{> a}}", "includes itself"},
  };
  for (const auto& c : cases) {
    const TemplateFile file{"f.html", c.text};
    base::Result<std::unique_ptr<PageSet>> set = PageSet::Parse(&file, 1);
    ASSERT_FALSE(set) << c.what;
    EXPECT_THAT(set.error().message(), HasSubstr(c.error)) << c.what;
  }
  // The line break after a marker belongs to the marker, so `a` begins at `<p>`. The one before
  // the second marker still belongs to `a`, which is why the output ends with a line break after
  // the included `<b>`. The same characters come out escaped through `x` and untouched through
  // `theme`.
  const TemplateFile good{"f.html",
                          "{{! template a }}\n<p>{{x}}</p>{{> b}}\n{{! template b }}\n"
                          "{{{theme}}}"};
  base::Result<std::unique_ptr<PageSet>> set = PageSet::Parse(&good, 1);
  ASSERT_TRUE(set) << set.error().message();
  PageData data;
  data.set("x", "<&>\"'");
  data.set("theme", "<b>");
  EXPECT_EQ(*(*set)->Execute("a", data), "<p>&lt;&amp;&gt;&quot;&apos;</p><b>\n");
  EXPECT_FALSE((*set)->Execute("c", data));
}

TEST(PageSetTest, EscapingIsTheTemplateLibrarysByteForByte) {
  // The explicit length keeps the nul inside the text from ending it: 11 characters are written
  // out, and the twelfth is the literal's own closing nul.
  for (const std::string& text : std::vector<std::string>{
           "", "plain words", "<a href=\"x\">Tom & Jerry's</a>", "&&<<>>\"\"''", "ünïcødé <b>",
           std::string("nul\0inside<", 12), "ends with &"}) {
    EXPECT_EQ(internal::htmlEscape(text), kainjow::mustache::html_escape<std::string>(text))
        << text;
  }
}

TEST(PageSetTest, TheEmbeddedSetParsesWithItsTemplates) {
  const auto files = TemplateFiles();
  base::Result<std::unique_ptr<PageSet>> set = PageSet::Parse(files.data(), files.size());
  ASSERT_TRUE(set) << set.error().message();
  // Parse already fails on a missing partial, but a page that code asks for by name would be
  // missed only when it is rendered, so names are looked up here.
  for (const char* name : {"head", "foot", "icon-menu", "icon-lock", "icon-home", "icon-apps",
                           "icon-backup", "icon-address", "icon-devices", "icon-activity",
                           "icon-alert", "home", "glance", "devices", "refused", "join"}) {
    EXPECT_TRUE((*set)->Has(name)) << name;
  }
}

}  // namespace
}  // namespace pelmor::dashboard
