/*
 * Runs the controller client and Resolve against stand_, a local TLS server, and checks both what
 * the caller gets back and what was sent. Each test sets a reply per path, makes its calls, then
 * looks at the result, the recorded requests or the log. The Resolve test is one sequence whose
 * steps share the cache file, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cloud/assignment.h"
#include "agent/cloud/controller.h"
#include "testing/log_capture.h"
#include "testing/maker_stand_in.h"
#include "testing/maker_stand_in_fixture.h"
#include "testing/temp_dir.h"

namespace pelmor::cloud {
namespace {

using ::testing::HasSubstr;

class ControllerPeerTest : public testing::MakerStandInTest {
 protected:
  // The default suffix leaves two slashes at the end of the base, so a client that joined paths
  // without trimming would ask for "///v1/register". EXPECT is used because ASSERT cannot return
  // from a function that has a value to give.
  std::unique_ptr<HTTP> Client(std::string token = "tok", std::string suffix = "//") {
    auto c = NewHTTP(stand_->Base() + suffix, std::move(token), stand_->CaFile());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(ControllerPeerTest, OneSlashBeforeEachPathAndTheBearerToken) {
  stand_->Answer("/v1/register", 200, R"({"tenant":"t1","role":"primary"})");
  stand_->Answer("/v1/report", 200, R"({"directives":[{"id":"d1","kind":"pair"}]})");
  stand_->Answer("/v1/metrics", 200, "ignored");
  auto c = Client();
  auto a = c->Register(ctx_, {"n1", "primary", "Europe/Berlin"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (api::Assignment{"t1", "primary"}));
  auto ds = c->Report(ctx_, api::ReportRequest{});
  ASSERT_TRUE(ds) << ds.error().message();
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].kind, "pair");
  ASSERT_TRUE(c->ReportMetrics(ctx_, "n1", {api::MetricAggregate{.metric = "cpu"}}));
  auto got = stand_->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/v1/register");
  EXPECT_EQ(got[0].body, R"({"node_name":"n1","role":"primary","timezone":"Europe/Berlin"})");
  EXPECT_EQ(got[1].path, "/v1/report");
  EXPECT_EQ(got[2].path, "/v1/metrics");
  EXPECT_THAT(got[2].body, HasSubstr(R"({"node":"n1","aggregates":[{"metric":"cpu")"));
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.authorization, "Bearer tok");
  }
}

TEST_F(ControllerPeerTest, NoTokenNoHeaderAndEmptyMetricsSendNothing) {
  stand_->Answer("/v1/report", 200, "{}");
  auto c = Client("", "");
  auto ds = c->Report(ctx_, api::ReportRequest{});
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_TRUE(ds->empty());
  // An empty list succeeds without a request: the count of one below is the report alone.
  ASSERT_TRUE(c->ReportMetrics(ctx_, "n1", {}));
  auto got = stand_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "");
}

TEST_F(ControllerPeerTest, RefusalsNameTheUrlAndTheStatusNeverTheToken) {
  // The body contains the token, so the exact match on the message below also shows that no part
  // of the body is quoted.
  stand_->Answer("/v1/report", 503, "secret-looking body tok");
  stand_->Answer("/v1/register", 403, "");
  stand_->Answer("/v1/metrics", 500, "");
  auto c = Client("tok");
  const std::string base = stand_->Base();
  auto ds = c->Report(ctx_, api::ReportRequest{});
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().message(), "controller " + base + "/v1/report: 503 Service Unavailable");
  auto a = c->Register(ctx_, {"n1", "primary", ""});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "cloud " + base + "/v1/register: 403 Forbidden");
  // One default aggregate is enough to cause a request; an empty list would return success before
  // the 500 was seen.
  auto m = c->ReportMetrics(ctx_, "n1", {api::MetricAggregate{}});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "controller " + base + "/v1/metrics: 500 Internal Server Error");
}

TEST_F(ControllerPeerTest, RepliesOverTheCapFail) {
  // The tenant alone is kRegisterReplyCap bytes, so the JSON around it takes the reply past the
  // cap.
  stand_->Answer("/v1/register", 200,
                 R"({"tenant":")" + std::string(kRegisterReplyCap, 'x') + R"(","role":""})");
  auto a = Client()->Register(ctx_, {"n1", "primary", ""});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("reply larger than 65536 bytes"));
}

TEST_F(ControllerPeerTest, RedirectsToPlainHttpAreRefused) {
  auto plain = testing::MakerStandIn::Start(/*tls=*/false);
  ASSERT_TRUE(plain) << plain.error().message();
  (*plain)->Answer("/v1/report", 200, R"({"directives":[{"kind":"rescue"}]})");
  // The target would answer with a usable directive, so following the redirect would make Report
  // succeed; its empty request list shows that the hop was not made.
  stand_->Redirect("/v1/report", (*plain)->Base() + "/v1/report");
  auto ds = Client()->Report(ctx_, api::ReportRequest{});
  ASSERT_FALSE(ds);
  EXPECT_TRUE((*plain)->Requests().empty());
}

TEST_F(ControllerPeerTest, AnUntrustedCertificateIsRefused) {
  // No CA file is given, so the server's certificate has no known issuer. Building the client
  // still works, since the certificate is only met at the first request.
  auto c = NewHTTP(stand_->Base(), "tok");
  ASSERT_TRUE(c);
  auto ds = (*c)->Report(ctx_, api::ReportRequest{});
  ASSERT_FALSE(ds);
  EXPECT_TRUE(stand_->Requests().empty());
}

// The log lines of Resolve, by case.
TEST_F(ControllerPeerTest, ResolveFallsBackAndRecords) {
  testing::TempDir dir;
  const std::string cache = dir.Path("state/assignment.json");
  const api::NodeInfo info{"n1", "primary", ""};
  testing::LogCapture log;

  stand_->Answer("/v1/register", 500, "");
  auto c = Client();
  // Register fails and there is no cache yet, so the role comes from info and the tenant stays
  // empty.
  EXPECT_EQ(Resolve(ctx_, c.get(), cache, log.log(), info), (api::Assignment{"", "primary"}));
  EXPECT_THAT(
      log.Lines(),
      ::testing::ElementsAre(HasSubstr("cloud register failed (cloud "),
                             "no cloud, no cache: booting with unresolved tenant (role=primary)"));

  // This replaces the 500 for the same client. The role diskless from the reply wins over primary
  // in info, and the pair is written to the cache for the next step.
  stand_->Answer("/v1/register", 200, R"({"tenant":"t9","role":"diskless"})");
  log.Clear();
  EXPECT_EQ(Resolve(ctx_, c.get(), cache, log.log(), info), (api::Assignment{"t9", "diskless"}));
  EXPECT_EQ(dir.ReadFile("state/assignment.json"), R"({"tenant":"t9","role":"diskless"})");
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("registered with cloud: tenant=t9 role=diskless"));

  log.Clear();
  // A null client means no cloud is asked, hence no register failure line; the answer comes from
  // the file written above.
  EXPECT_EQ(Resolve(ctx_, nullptr, cache, log.log(), info), (api::Assignment{"t9", "diskless"}));
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("cold-booted identity from cache: tenant=t9 role=diskless"));

  // After '{' a JSON reader wants a quote or '}', so 'b' is the character named in the error. The
  // damaged file is logged, then treated like a missing one.
  dir.WriteFile("state/assignment.json", "{bad");
  log.Clear();
  EXPECT_EQ(Resolve(ctx_, nullptr, cache, log.log(), info), (api::Assignment{"", "primary"}));
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre(
                  "assignment cache read failed: assignment cache " + cache +
                      ": invalid character 'b' looking for beginning of object key string",
                  "no cloud, no cache: booting with unresolved tenant (role=primary)"));
}

}  // namespace
}  // namespace pelmor::cloud
