/*
 * Checks the name card from two sides: NeskState called directly over a nesk.json written in the
 * test directory, and pages and forms fetched through the dashboard. A test writes the record,
 * puts a claim or recheck into the app's memory or a skip into its state folder, moves the clock
 * `d.now` where time matters, and looks again. NeskState also clears finished claims and rechecks
 * in the app, so one call can change what the next one sees.
 */
#include "dashboard/nesk_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dashboard/state_file.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class NeskCardTest : public ::testing::Test {
 protected:
  NeskCardTest() {
    d.app.nesk_path = d.dir.Path("nesk.json");
    d.Installed({"mealie"});  // the home page past its first choice
  }
  // Replaces the whole record. The name, email and address stay the same, so a test varies just
  // the state, what `resolves` says and the certificate.
  void Write(std::string state, std::string resolves = "", bool cert = false) {
    Nesk n;
    n.state = std::move(state);
    n.name = "oak-7.pelmor.example";
    n.email = "home@example.org";
    n.resolves = std::move(resolves);
    n.address = "192.0.2.10";
    if (cert) n.cert_until = base::OffsetTime{test::At("2026-06-09T12:00:00Z"), 0};
    d.dir.WriteFile("nesk.json", *base::EncodeJson(n));
  }
  // Records a skip made `age` before the present `d.now`, so the clock has to be set first. A
  // failed ASSERT leaves this helper alone; the calling test goes on.
  void Skip(base::Duration age, bool skipped = true) {
    ASSERT_TRUE(WriteState(d.app.state_path, kNeskSkipFile, NeskSkip{skipped, d.now - age}));
  }
  test::TestDashboard d;
};

// An absent file, an empty name and a file that does not parse all give no card. An empty state
// alone does not: other tests get a card from Write(""), which still carries a name.
TEST_F(NeskCardTest, NoNameNoCard) {
  EXPECT_FALSE(NeskState(d.app));
  Write("");
  d.dir.WriteFile("nesk.json", R"({"state":"","name":""})");
  EXPECT_FALSE(NeskState(d.app));
  d.dir.WriteFile("nesk.json", "[broken");
  EXPECT_FALSE(NeskState(d.app));
}

// With `pending` or `registered` the record has taken over and the claim is dropped; with an
// empty, `expired` or `refused` state it stays. A claim marked failed stays even beside `pending`.
TEST_F(NeskCardTest, ARememberedClaimLastsUntilTheHostSpeaksForIt) {
  struct Case {
    std::string state;
    bool failed;
    bool kept;
  };
  for (const Case& c : {Case{"", false, true}, Case{"expired", false, true},
                        Case{"refused", false, true}, Case{"pending", false, false},
                        Case{"registered", false, false}, Case{"pending", true, true}}) {
    Write(c.state);
    d.app.nesk_asked = NeskAsk{"home@example.org", c.failed, "sent"};
    std::optional<NeskView> card = NeskState(d.app);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->asked.has_value(), c.kept) << c.state << " failed " << c.failed;
    EXPECT_EQ(d.app.nesk_asked.has_value(), c.kept) << c.state;
  }
}

TEST_F(NeskCardTest, ARecheckHidesResolvesForThirtySeconds) {
  Write("registered", "blocked", true);
  d.app.nesk_recheck = NeskRecheck{d.now, false, ""};
  // At 29 seconds the recorded `blocked` is held back, and a registered name with an empty
  // `resolves` keeps the fragment polling. One second more makes exactly 30, which already counts
  // as over.
  d.now += std::chrono::seconds(29);
  EXPECT_EQ(NeskState(d.app)->resolves, "");
  EXPECT_TRUE(NeskState(d.app)->Refresh());
  d.now += std::chrono::seconds(1);
  EXPECT_EQ(NeskState(d.app)->resolves, "blocked");
  EXPECT_FALSE(d.app.nesk_recheck);

  // A failed recheck holds nothing back: its error and the recorded `blocked` both show with no
  // time passed.
  d.app.nesk_recheck = NeskRecheck{d.now, true, "the host is busy"};
  EXPECT_EQ(NeskState(d.app)->recheck_err, "the host is busy");
  EXPECT_EQ(NeskState(d.app)->resolves, "blocked");

  // The name resolves now: the recheck is over at once.
  Write("registered", "yes", true);
  d.app.nesk_recheck = NeskRecheck{d.now, false, ""};
  EXPECT_EQ(NeskState(d.app)->resolves, "yes");
  EXPECT_FALSE(d.app.nesk_recheck);
}

TEST_F(NeskCardTest, ASkipHidesTheStepForFiveDays) {
  Write("");
  struct Case {
    base::Duration age;
    bool skipped_flag;
    bool skipped;
  };
  using std::chrono::hours;
  // 4 days and 23 hours is 119 of the 120 hours, so the step is still hidden; at exactly 120 it is
  // back. With the flag false even an hour-old record hides nothing.
  for (const Case& c : {Case{hours(4 * 24 + 23), true, true}, Case{hours(5 * 24), true, false},
                        Case{hours(1), false, false}}) {
    Skip(c.age, c.skipped_flag);
    std::optional<NeskView> card = NeskState(d.app);
    EXPECT_EQ(card->skipped, c.skipped) << c.age.count();
    EXPECT_EQ(AddressOwed(card), !c.skipped) << c.age.count();
  }
}

TEST_F(NeskCardTest, RefreshAndTheOwedStep) {
  struct Case {
    std::string state, resolves;
    bool asked;
    bool refresh, owed;
  };
  // Polling goes on while something is awaited: a pending link, a claim asked for, or a registered
  // name whose `resolves` is still empty. Registering settles the step, but a registered name that
  // is `blocked` owes it again.
  for (const Case& c :
       {Case{"pending", "", false, true, true}, Case{"", "", true, true, true},
        Case{"", "", false, false, true}, Case{"registered", "", false, true, false},
        Case{"registered", "yes", false, false, false},
        Case{"registered", "blocked", false, false, true},
        Case{"expired", "", false, false, true}}) {
    Write(c.state, c.resolves);
    // The second case's claim outlives its empty state, so without this reset the third case,
    // alike but for the claim, would poll too.
    d.app.nesk_asked.reset();
    if (c.asked) d.app.nesk_asked = NeskAsk{"a@b", false, ""};
    std::optional<NeskView> card = NeskState(d.app);
    EXPECT_EQ(card->Refresh(), c.refresh) << c.state << "/" << c.resolves;
    EXPECT_EQ(AddressOwed(card), c.owed) << c.state << "/" << c.resolves;
  }
}

TEST_F(NeskCardTest, ThePagesShowTheThreeFormsAndTheCard) {
  const std::string cookie = d.SignIn();
  Write("pending");
  std::string home = d.Get("/", cookie).body;
  EXPECT_THAT(home, HasSubstr("Check your email"));
  EXPECT_THAT(home, HasSubstr(R"(hx-get="/f/address-step?home")"));
  EXPECT_THAT(home, HasSubstr("waiting for the email's link"));
  EXPECT_THAT(d.Get("/f/address-step", cookie).body, HasSubstr(R"(id="nesk-resend")"));

  Write("registered", "blocked", true);
  EXPECT_THAT(d.Get("/secure", cookie).body, HasSubstr("Let your router find the name"));

  Write("expired");
  home = d.Get("/", cookie).body;
  EXPECT_THAT(home, HasSubstr("The last link expired before it was opened. Try again."));
  EXPECT_THAT(home, HasSubstr("Your browser marks pelmor.local as not secure."));
  EXPECT_THAT(home, HasSubstr(R"(formaction="/nesk/skip")"));
  EXPECT_THAT(d.Get("/secure", cookie).body, Not(HasSubstr("Not now")));
  // Nothing moves: the fragment tells the page to reload.
  http::Response still = d.Get("/f/address-step", cookie);
  EXPECT_EQ(still.status, 204);
  EXPECT_EQ(still.header.Get("HX-Refresh"), "true");

  Write("registered", "yes", true);
  d.dir.WriteFile("routes.json", R"({"apps":[{"name":"home-assistant"}]})");
  const std::string secure = d.Get("/secure", cookie).body;
  EXPECT_THAT(secure, HasSubstr("Valid until 9 Jun 2026"));
  EXPECT_THAT(secure, HasSubstr("home-assistant.oak-7.pelmor.example"));
  EXPECT_THAT(secure, HasSubstr("<code>192.0.2.10</code>"));
  // A registered name that resolves awaits nothing more, so the page must not poll.
  EXPECT_THAT(secure, Not(HasSubstr("hx-get")));
  home = d.Get("/", cookie).body;
  EXPECT_THAT(home, HasSubstr("Open https://oak-7.pelmor.example"));
  EXPECT_THAT(home, Not(HasSubstr(R"(id="address-step")")));
  // Through the name itself there is nothing to offer.
  EXPECT_THAT(d.Get("/", cookie, {{"Host", "oak-7.pelmor.example"}}).body,
              Not(HasSubstr("Open Pelmor securely")));
  EXPECT_EQ(d.Get("/f/address-card", cookie).status, 204);
}

TEST_F(NeskCardTest, NotNowIsRememberedAndAFailureAnswers500) {
  const std::string cookie = d.SignIn();
  Write("");
  // The button's formaction submits the form it belongs to, so the email field comes along, here
  // empty.
  http::Response r =
      d.Post("/nesk/skip", "email=", cookie,
             {{"Origin", "http://pelmor.local"}, {"Referer", "http://pelmor.local/"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/");
  NeskSkip skip;
  ASSERT_TRUE(ReadState(d.app.state_path, kNeskSkipFile, skip));
  EXPECT_TRUE(skip.skipped);
  EXPECT_EQ(skip.at, d.now);
  struct stat st {};
  ASSERT_EQ(::stat((d.app.state_path + "/" + kNeskSkipFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(d.Get("/", cookie).body, Not(HasSubstr(R"(id="address-step")")));

  d.Post("/nesk/skip", "undo=1", cookie, {{"Origin", "http://pelmor.local"}});
  EXPECT_THAT(d.Get("/", cookie).body, HasSubstr(R"(id="address-step")"));

  // A folder in the file's place: the write cannot land.
  std::filesystem::remove(d.app.state_path + "/" + kNeskSkipFile);
  // The file had to be removed first, since no directory can be made beneath a plain file. The
  // inner `x` keeps the folder from being empty, so a simple remove could not clear the way
  // either.
  std::filesystem::create_directories(d.app.state_path + "/" + kNeskSkipFile + "/x");
  r = d.Post("/nesk/skip", "", cookie, {{"Origin", "http://pelmor.local"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("could not record that\n"));
}

}  // namespace
}  // namespace pelmor::dashboard
