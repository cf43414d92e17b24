// The acts of the alerts and name cards against a fake admin port: what is sent, what is
// refused before sending, what is remembered and logged, and where the browser goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "dashboard/alerts.h"
#include "dashboard/care_test_support.h"
#include "dashboard/nesk_card.h"
#include "dashboard/state_file.h"
#include "testing/fake_admin_port.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Posts carrying these headers come from /activity, which is where the redirect is expected to
// lead back.
const test::Headers kFromPage = test::FromPage("/activity");

class CareActsTest : public ::testing::Test {
 protected:
  CareActsTest() {
    d.app.port = &port;
    test::PlaceCareFiles(d);
    // Bounds how long a dismissal waits for alerts.json to change. The timing test below depends
    // on this value.
    d.app.view_wait = std::chrono::milliseconds(600);
    d.Installed({"mealie"});  // the home page past its first choice
    cookie = d.SignIn();
  }
  // Replaces alerts.json with a single open, critical record. Its time is written as 07:30 at
  // +01:00, the same instant as 06:30 UTC, so tests can name it in either form.
  void WriteAlert(bool dismissed) {
    notify::Record r;
    r.key = "disk";
    r.kind = "open";
    r.severity = "critical";
    r.title = "Pelmor: the disk is nearly full";
    r.at = *base::ParseRFC3339WithOffset("2026-03-09T07:30:00+01:00");
    r.dismissed = dismissed;
    d.dir.WriteFile("alerts.json", *base::EncodeJson(std::vector<notify::Record>{r}));
  }
  std::string Logged() const { return test::Logged(d); }
  // Declared before d, so it is destroyed after the app that holds a pointer to it.
  testing::FakeAdminPort port;
  test::TestDashboard d;
  std::string cookie;
};

TEST_F(CareActsTest, ADismissalSendsTheRecordsNameAndWaitsForTheFile) {
  WriteAlert(false);
  // The answer rewrites the file before it returns, so the handler's wait finds the record already
  // dismissed and can end early.
  port.SetAnswer([this](const base::Context&, const api::Directive& dir) {
    WriteAlert(true);  // the host stores it and the guest rewrites the file
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id));
  });
  // The same instant written in another offset still names the record.
  http::Response r =
      d.Post("/alerts/dismiss", "key=disk&at=2026-03-09T06%3A30%3A00Z", cookie, kFromPage);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/activity");
  ASSERT_EQ(port.Sent().size(), 1u);
  EXPECT_EQ(port.Sent()[0].kind, "alert-dismiss");
  // The file holds the time as 07:30+01:00, yet the Z form is expected here: the payload does not
  // copy the record's own text.
  EXPECT_EQ(port.Sent()[0].payload, R"({"key":"disk","at":"2026-03-09T06:30:00Z"})");
  EXPECT_FALSE(AlertsState(d.app)->attention.size());
}

// No answer is set, so the fake port reports success while alerts.json stays as it was. The
// handler must then give up after view_wait and redirect all the same.
TEST_F(CareActsTest, ADismissalThatTheFileNeverShowsReturnsAfterTheWait) {
  WriteAlert(false);
  const auto start = std::chrono::steady_clock::now();
  // The offset's plus sign is sent as %2B because a bare + in a form body decodes to a space,
  // which would spoil the time.
  http::Response r = d.Post("/alerts/dismiss", "key=disk&at=2026-03-09T07%3A30%3A00.000%2B01%3A00",
                            cookie, kFromPage);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 303);
  // The lower bound sits 50 ms under the 600 ms wait to allow for timer slack; the upper one only
  // catches a wait that does not end.
  EXPECT_GE(took, std::chrono::milliseconds(550));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(CareActsTest, ADismissalIsRefusedOrLoggedWithoutAnError) {
  // An empty key, a time that does not parse and a missing time are each refused with 400, before
  // anything reaches the port.
  for (const char* body :
       {"key=&at=2026-03-09T07%3A30%3A00Z", "key=disk&at=yesterday", "key=disk"}) {
    http::Response r = d.Post("/alerts/dismiss", body, cookie, kFromPage);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, HasSubstr("an alert is named by its key and time")) << body;
  }
  EXPECT_THAT(port.Sent(), IsEmpty());
  port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "no alert disk at then"));
  });
  // A refusal by the host still redirects with 303; its reason is looked for in the log, not in
  // the answer.
  EXPECT_EQ(
      d.Post("/alerts/dismiss", "key=disk&at=2026-03-09T07%3A30%3A00Z", cookie, kFromPage).status,
      303);
  EXPECT_THAT(Logged(), HasSubstr("dashboard: dismiss disk: no alert disk at then"));
  // With no port at all the dismissal takes the same quiet course and logs why.
  d.app.port = nullptr;
  d.Post("/alerts/dismiss", "key=disk&at=2026-03-09T07%3A30%3A00Z", cookie, kFromPage);
  EXPECT_THAT(Logged(), HasSubstr("dashboard: dismiss disk: this node's host offers no"));
}

TEST_F(CareActsTest, AClaimIsRememberedAndEndsThePuttingOff) {
  d.dir.WriteFile("nesk.json", R"({"state":"","name":"oak-7.pelmor.example"})");
  ASSERT_TRUE(WriteState(d.app.state_path, kNeskSkipFile, NeskSkip{true, d.now}));
  http::Response r =
      d.Post("/nesk/claim", "email=+home%40example.org+", cookie,
             {{"Origin", "http://pelmor.local"}, {"Referer", "http://pelmor.local/"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/");
  ASSERT_EQ(port.Sent().size(), 1u);
  EXPECT_EQ(port.Sent()[0].kind, "nesk-claim");
  EXPECT_EQ(port.Sent()[0].payload, "home@example.org");
  ASSERT_TRUE(d.app.nesk_asked);
  EXPECT_FALSE(d.app.nesk_asked->failed);
  EXPECT_THAT(Logged(), HasSubstr("dashboard: nesk claim for home@example.org: outcome={ID:fake-1 "
                                  "State:done Detail:} err=<nil>"));
  // Starts as true, so the check below passes only if the stored file really says false.
  NeskSkip skip{true, d.now};
  ASSERT_TRUE(ReadState(d.app.state_path, kNeskSkipFile, skip));
  EXPECT_FALSE(skip.skipped);
  const std::string home = d.Get("/", cookie).body;
  EXPECT_THAT(home, HasSubstr("Sending the link to home@example.org"));
  EXPECT_THAT(home, HasSubstr(R"(hx-get="/f/address-step?home")"));

  port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "the name service is away"));
  });
  d.Post("/nesk/claim", "email=home%40example.org", cookie, kFromPage);
  EXPECT_THAT(d.Get("/secure", cookie).body, HasSubstr("the name service is away"));

  // No address, one without an @ once trimmed, and a form without the email field: all three are
  // refused.
  for (const char* body : {"email=", "email=+home+", "other=a%40b"}) {
    r = d.Post("/nesk/claim", body, cookie, kFromPage);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, HasSubstr("an email address is needed to register a name\n")) << body;
  }
  // One send for the accepted claim and one for the claim the host failed; the three refused forms
  // added none.
  EXPECT_EQ(port.Sent().size(), 2u);
}

TEST_F(CareActsTest, ARecheckIsRememberedWithItsFailure) {
  d.dir.WriteFile("nesk.json",
                  R"({"state":"registered","name":"oak-7.pelmor.example","resolves":"blocked"})");
  d.Post("/nesk/recheck", "", cookie, kFromPage);
  EXPECT_EQ(port.Sent().at(0).kind, "nesk-recheck");
  EXPECT_EQ(port.Sent().at(0).payload, "");
  EXPECT_THAT(Logged(), HasSubstr("dashboard: nesk recheck: outcome={ID:fake-1 State:done"));
  // Nothing rewrote nesk.json, which still says "blocked". An accepted recheck must hide that old
  // answer until a new one arrives.
  EXPECT_EQ(NeskState(d.app)->resolves, "");

  port.SetAnswer([](const base::Context&, const api::Directive&) {
    // Here the send itself fails and there is no outcome, unlike a Failed outcome, where the host
    // did answer. The page must show this error too.
    return base::Result<api::DirectiveOutcome>(base::Fail(base::Error("the port closed")));
  });
  d.Post("/nesk/recheck", "", cookie, kFromPage);
  EXPECT_THAT(d.Get("/secure", cookie).body, HasSubstr("the port closed"));
}

}  // namespace
}  // namespace pelmor::dashboard
