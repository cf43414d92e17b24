/*
 * Checks what a signed-in household's /apps/mosquitto page says about connecting devices to the
 * broker. The tests write broker.json in the test dashboard's folder, fetch the page with the
 * fixture's cookie and look for the address, user name and password rows. The file changes between
 * requests, so a page served from an earlier reading fails. A file that yields no account has to
 * take the rows away and leave one log line that does not quote the password.
 */
#include "dashboard/broker_access.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAccount[] =
    R"({"username":"devices","password":"0123456789abcdef0123456789abcdef","port":1883})";

// The values go into the markup as given, so a caller passes text that is already escaped: a
// password a<b&c is expected here as a&lt;b&amp;c.
std::string rows(std::string_view port, std::string_view user, std::string_view password) {
  return fmt::format(
      "<div class=\"row\"><dt>Address</dt><dd><code>pelmor.local</code> port <code>{}</code> on "
      "your home network.</dd></div>\n"
      "<div class=\"row\"><dt>User name</dt><dd><code>{}</code></dd></div>\n"
      "<div class=\"row\"><dt>Password</dt><dd><code>{}</code></dd></div>",
      port, user, password);
}

class BrokerPageTest : public ::testing::Test {
 protected:
  BrokerPageTest() {
    d.Installed({"mosquitto", "photos"});
    cookie = d.SignIn();
  }
  std::string Page(std::string_view target = "/apps/mosquitto") {
    http::Response page = d.Get(target, cookie);
    EXPECT_EQ(page.status, 200) << page.body;
    return page.body;
  }
  test::TestDashboard d;
  std::string cookie;
};

TEST_F(BrokerPageTest, TheAboutCardSaysHowDevicesConnect) {
  d.dir.WriteFile("broker.json", kAccount);
  const std::string page = Page();
  EXPECT_THAT(page, HasSubstr(rows("1883", "devices", "0123456789abcdef0123456789abcdef")));
  EXPECT_THAT(page, HasSubstr("Your devices connect with these."));
  // Without the cookie the same page answers 401, so the password is shown only after signing in.
  EXPECT_EQ(d.Get("/apps/mosquitto").status, 401);
  // Another app's page has none of it, whatever the file holds.
  EXPECT_THAT(Page("/apps/photos"), Not(HasSubstr("User name")));
  EXPECT_THAT(Page("/apps/photos"), Not(HasSubstr("0123456789abcdef")));
}

TEST_F(BrokerPageTest, EachViewReadsTheAccountAnew) {
  d.dir.WriteFile("broker.json", kAccount);
  EXPECT_THAT(Page(), HasSubstr("0123456789abcdef0123456789abcdef"));
  // The flock's state came back from elsewhere with another password (and a text to escape).
  d.dir.WriteFile("broker.json", R"({"username":"devices","password":"a<b&c","port":8883})");
  const std::string page = Page();
  EXPECT_THAT(page, HasSubstr(rows("8883", "devices", "a&lt;b&amp;c")));
  // The first password must be gone entirely, which a cached account or a half-updated row would
  // not satisfy.
  EXPECT_THAT(page, Not(HasSubstr("0123456789abcdef")));
}

TEST_F(BrokerPageTest, AnAccountThatDoesNotReadLeavesTheItemsOutAndIsLoggedOnce) {
  const std::string file = d.dir.Path("broker.json");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    std::string log;
  } cases[] = {
      {"missing", std::nullopt, file + ": no such file or directory"},
      {"not JSON", R"({"username":"devices","password":"secret-a)",
       file + " does not hold an account"},
      {"no password", R"({"username":"devices","password":"","port":1883})",
       file + " names no account"},
      {"no user", R"({"password":"secret-b","port":1883})", file + " names no account"},
      {"no port", R"({"username":"devices","password":"secret-c","port":0})",
       file + " names no account"},
      {"port too high", R"({"username":"devices","password":"secret-d","port":70000})",
       file + " names no account"},
  };
  for (const Case& c : cases) {
    // It read well just before, so each failure is news.
    d.dir.WriteFile("broker.json", kAccount);
    EXPECT_THAT(Page(), HasSubstr("User name")) << c.name;
    // Removing the good file first makes the "missing" case real; the other cases then write their
    // own content in its place.
    std::filesystem::remove(file);
    if (c.content) d.dir.WriteFile("broker.json", *c.content);
    // The count taken here separates the lines of the two failing views from those logged by
    // earlier cases.
    const size_t before = d.logs.Lines().size();
    // Two views of the same unreadable file must add one line between them, not one each.
    for (int view = 0; view < 2; ++view) {
      const std::string page = Page();
      EXPECT_THAT(page, HasSubstr("<h2>About</h2>")) << c.name;
      EXPECT_THAT(page, Not(HasSubstr("User name"))) << c.name;
      // The bad passwords share the prefix secret-, so a single search covers every case that has
      // one.
      EXPECT_THAT(page, Not(HasSubstr("secret-"))) << c.name;
    }
    const std::vector<std::string> lines = d.logs.Lines();
    std::vector<std::string> told;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("account for devices") != std::string::npos) told.push_back(lines[i]);
    }
    // This has to be an ASSERT: told[0] is read next and would be out of range on an empty list.
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_THAT(told[0], HasSubstr(c.log)) << c.name;
  }
  for (const std::string& line : d.logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("secret-"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("0123456789abcdef"))) << line;
  }
}

TEST_F(BrokerPageTest, OnlyAnInstalledBrokerShowsIt) {
  // Mosquitto is now in the catalog but not among the installed apps. Knows accepts a listed name,
  // so the page still answers 200, and only the account rows are expected to be absent.
  d.Installed({"photos"});
  CatalogApp listed;
  listed.name = "mosquitto";
  listed.title = "Mosquitto";
  listed.available = true;
  d.Listed({listed});
  d.dir.WriteFile("broker.json", kAccount);
  EXPECT_THAT(Page(), Not(HasSubstr("User name")));
}

}  // namespace
}  // namespace pelmor::dashboard
