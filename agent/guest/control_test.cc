/*
 * Drives a ClientControl and a clientProbe over a scripted guest and checks both directions of the
 * exchange: the verb that arrived and the value decoded from the scripted reply. The operations
 * run from one table, where each row turns its result into a string so that different return types
 * share one comparison. A second test covers an error answered by the guest.
 */
#include "agent/guest/control.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/guest/readiness_probe.h"
#include "testing/guestagent/client/answering_guest.h"

namespace pelmor::guest {
namespace {

// Each operation reaches the guest as its verb, and the guest's answer comes back decoded.
TEST(ClientControl, EachOperationIsItsVerb) {
  struct Case {
    std::string verb;
    std::string reply;
    // A row gets both adapters and uses the one that offers its verb. It flattens the result to
    // text: a bool becomes "yes" or "no", a record gives up one field, and a status becomes its
    // message, which is empty on success.
    std::function<std::string(Control&, readinessProbe&, const base::Context&)> call;
  };
  const std::vector<Case> cases = {
      {"net.vip", R"("10.0.0.7/24")",
       [](Control& c, readinessProbe&, const base::Context& ctx) {
         return c.VIP(ctx, "eth1").value();
       }},
      {"app.health", "true",
       [](Control& c, readinessProbe&, const base::Context& ctx) {
         return std::string(c.AppHealth(ctx, "http://10.0.0.7/healthz").value() ? "yes" : "no");
       }},
      {"drbd.status",
       R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":true})",
       [](Control& c, readinessProbe&, const base::Context& ctx) {
         return std::string(c.Cluster(ctx, "r0").value().Serving() ? "serving" : "not");
       }},
      {"reactor.pause", "",
       [](Control& c, readinessProbe&, const base::Context& ctx) {
         return base::MessageOf(c.ReactorPause(ctx, "snippet"));
       }},
      {"reactor.resume", "",
       [](Control& c, readinessProbe&, const base::Context& ctx) {
         return base::MessageOf(c.ReactorResume(ctx, "snippet"));
       }},
      {"os.system", R"("/dev/vda3")",
       [](Control& c, readinessProbe&, const base::Context& ctx) {
         return c.SystemPath(ctx).value();
       }},
      {"cert.write", "",
       [](Control& c, readinessProbe&, const base::Context& ctx) {
         return base::MessageOf(c.WriteCert(ctx, "C", "K"));
       }},
      {"app.home-assistant.readiness", R"([{"entry_id":"1","domain":"mqtt","state":"loaded"}])",
       [](Control&, readinessProbe& p, const base::Context& ctx) {
         // at(0) throws on an empty list, so a reply decoded to no entries fails the row instead
         // of reading out of bounds.
         return p.HassReadiness(ctx, 8123).value().at(0).domain;
       }},
      {"app.mosquitto.probe", R"({"Serving":true,"Token":"pelmor-1"})",
       [](Control&, readinessProbe& p, const base::Context& ctx) {
         return p.MosquittoProbe(ctx, "pelmor-1").value().token;
       }},
  };
  // Matched to the table by position: answers[i] belongs to cases[i], so a row added or moved
  // above needs the same change here. The empty strings belong to pause, resume and the
  // certificate write.
  const std::vector<std::string> answers = {"10.0.0.7/24", "yes", "serving", "",        "",
                                            "/dev/vda3",   "",    "mqtt",    "pelmor-1"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.verb);
    // A fresh guest for each row, so that Seen() holds this row's request alone.
    pelmor::testing::AnsweringGuest guest;
    guest.Reply(c.reply);
    ClientControl control(*guest.client);
    clientProbe probe(*guest.client);
    EXPECT_EQ(c.call(control, probe, base::Context::Background()), answers[i]);
    std::vector<pelmor::testing::SeenRequest> seen = guest.Seen();
    // Stops the test here when nothing was sent, since seen[0] would then be out of range. Exactly
    // one also rules out a repeated request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].verb, c.verb);
  }
}

TEST(ClientControl, TheGuestsTextComesBackVerbatim) {
  pelmor::testing::AnsweringGuest guest;
  // The second argument scripts a refusal. The message expected below is that same text, with no
  // verb or prefix added on the way back.
  guest.Reply("", "reactor: no such snippet");
  ClientControl control(*guest.client);
  EXPECT_EQ(base::MessageOf(control.ReactorResume(base::Context::Background(), "x")),
            "reactor: no such snippet");
}

}  // namespace
}  // namespace pelmor::guest
