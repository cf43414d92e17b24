/*
 * Drives dropSuperseded, quiesce, takeMember and the app directive kinds against a scripted guest,
 * then checks the payloads the guest received and the lines logged. The fixture turns a list of
 * apps into the guest's answers and reads removals back as single letters, so a test can compare
 * short lists.
 */
#include "agent/host/apps/app_images.h"

#include <gtest/gtest.h>

#include "agent/host/apps/app_kinds.h"
#include "agent/host/apps/app_snapshots.h"
#include "agent/host/apps/app_test_support.h"
#include "agent/host/doors/dispatch.h"

namespace pelmor::host {
namespace {

using apptest::jsonText;
using testing::GuestAnswer;
using V = std::vector<std::string>;

class SupersededTest : public apptest::AppRoadTest {
 protected:
  // The volume holds `apps` with these manifests, in order.
  void volume(const std::vector<std::pair<std::string, std::string>>& apps) {
    // AppInstalled is asked once per listed app, so the scripted texts must stand in the same
    // order as the names.
    V names;
    std::vector<GuestAnswer> texts;
    for (const auto& [name, raw] : apps) {
      names.push_back(name);
      texts.push_back(GuestAnswer::Ok(jsonText(raw)));
    }
    guest->On("app.list", GuestAnswer::Ok(base::EncodeJson(names).value()));
    guest->Script("app.installed", texts);
    guest->On("image.remove", GuestAnswer::Ok("{}"));
  }
  // Gives one letter per image found in a removal payload, in call order and with repeats kept.
  // Only the images a to d are recognised.
  V removed() {
    V out;
    for (const std::string& p : guest->Payloads("image.remove")) {
      for (char c : {'a', 'b', 'c', 'd'}) {
        if (p.find(apptest::image(c)) != std::string::npos) out.push_back(std::string(1, c));
      }
    }
    return out;
  }
};

// The old version used a and b, and the installed one uses b and c. b is still in use and c was
// never a candidate, so only a goes.
TEST_F(SupersededTest, RemovesWhatOnlyTheOldVersionUsed) {
  volume({{"notes", apptest::text(apptest::app("notes", "2", {'b', 'c'}))}});
  dropSuperseded(base::Context::Background(), &g(),
                 apptest::text(apptest::app("notes", "1", {'a', 'b'})), logf);
  EXPECT_EQ(removed(), (V{"a"}));
  EXPECT_EQ(logs.Lines().back(), "superseded images: removed " + apptest::image('a'));
}

TEST_F(SupersededTest, AnImageAnotherAppUsesStays) {
  volume({{"other", apptest::text(apptest::app("other", "1", {'a'}))}});
  dropSuperseded(base::Context::Background(), &g(), apptest::text(apptest::app("notes", "1")),
                 logf);
  EXPECT_TRUE(removed().empty());
}

// The unreadable manifest comes first, so the run ends there with a single log line, even though
// the second app's manifest is sound.
TEST_F(SupersededTest, AnyDoubtRemovesNothing) {
  volume({{"other", "not json"}, {"more", apptest::text(apptest::app("more", "1", {'c'}))}});
  dropSuperseded(base::Context::Background(), &g(), apptest::text(apptest::app("notes", "1")),
                 logf);
  EXPECT_TRUE(removed().empty());
  EXPECT_EQ(logs.Lines(), (V{"superseded images: other's manifest does not render; removing "
                             "nothing"}));
  // With this connection dropSuperseded has to return at its support checks, so not even the app
  // list is requested.
  Connect({"app.list"});
  dropSuperseded(base::Context::Background(), &g(), apptest::text(apptest::app("notes", "1")),
                 logf);
  EXPECT_TRUE(guest->Calls().empty());
}

// No app is on the volume, so nothing is in use. imageRefs keeps duplicates, hence two requests
// for a; the second one fails and is only logged.
TEST_F(SupersededTest, AnImageListedTwiceIsAskedTwiceAndAFailureIsOnlyLogged) {
  volume({});
  guest->Script("image.remove", {GuestAnswer::Ok("{}"), GuestAnswer::Fail("in use")});
  dropSuperseded(base::Context::Background(), &g(),
                 apptest::text(apptest::app("notes", "1", {'a', 'a'})), logf);
  EXPECT_EQ(removed(), (V{"a", "a"}));
  EXPECT_EQ(logs.Lines().back(),
            "superseded images: could not remove " + apptest::image('a') + ": in use");
}

// The answers are used in call order: u3 stops, u2 is stuck, and u1 is still stopped after that
// failure. One failure makes the result false, while an empty list counts as all stopped.
TEST_F(SupersededTest, QuiesceStopsLastToFirstAndSaysWhetherAllStopped) {
  guest->Script("app.stop", {GuestAnswer::Ok(), GuestAnswer::Fail("stuck"), GuestAnswer::Ok()});
  EXPECT_FALSE(quiesce(base::Context::Background(), g(), {"u1", "u2", "u3"}, logf));
  const V stops = guest->Payloads("app.stop");
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_NE(stops[0].find("u3"), std::string::npos);
  EXPECT_NE(stops[2].find("u1"), std::string::npos);
  EXPECT_EQ(logs.Lines(), (V{"app switch: stop u2: stuck (continuing)"}));
  guest->On("app.stop", GuestAnswer::Ok());
  EXPECT_TRUE(quiesce(base::Context::Background(), g(), {"u1"}, logf));
  EXPECT_TRUE(quiesce(base::Context::Background(), g(), {}, logf));
}

// An empty installed text still yields a member, with an empty manifest in it. The quotes are
// searched for in escaped form because the sidecar travels as a string inside the JSON payload.
// When the read fails, the verb list shows that no data.member was sent.
TEST_F(SupersededTest, AMemberOfAnUninstalledAppCarriesNoManifestAndAFailedReadTakesNone) {
  guest->On("app.installed", GuestAnswer::Ok(jsonText("")));
  ASSERT_TRUE(takeMember(base::Context::Background(), g(), "notes", "/m", "clock", kCrash,
                         std::nullopt, testing::FakeClock::kDefaultStart)
                  .has_value());
  EXPECT_NE(guest->Payloads("data.member").at(0).find(R"(\"manifest\":\"\")"), std::string::npos);
  guest->ClearCalls();
  guest->On("app.installed", GuestAnswer::Fail("gone"));
  base::Status s = takeMember(base::Context::Background(), g(), "notes", "/m", "clock", kCrash,
                              std::nullopt, testing::FakeClock::kDefaultStart);
  EXPECT_EQ(s.error().message(), "read the running manifest: gone");
  EXPECT_EQ(guest->Verbs(), (V{"app.installed"}));
}

// A plain GuestReader offers none of the app operations, so each kind has to answer with a refusal
// instead of reaching the guest.
TEST_F(SupersededTest, TheAppKindsRefuseAClientWithoutTheirOperations) {
  Dispatcher dsp(nullptr, logf);
  registerAppKinds(dsp);
  const std::shared_ptr<GuestReader> bare = std::make_shared<GuestReader>();
  for (const std::string& kind : V{"app-install", "app-prewarm", "app-restore", "app-uninstall",
                                   "app-cache-empty", "app-members"}) {
    api::DirectiveOutcome o =
        dsp.dispatch(base::Context::Background(), cfg, {"k", kind, "notes"}, Origin::kLocal, bare);
    EXPECT_EQ(o.detail, "guest client cannot install an app") << kind;
  }
  EXPECT_EQ(dsp.dispatch(base::Context::Background(), cfg, {"k", "app-usage", "notes"},
                         Origin::kLocal, bare)
                .detail,
            "guest client cannot measure an app");
  // The members pull: its own words, and the guest's list as JSON.
  guest->On("data.members", GuestAnswer::Ok("[]"));
  // The guest's empty list comes out as JSON null, not as [].
  EXPECT_EQ(dsp.dispatch(base::Context::Background(), cfg, {"k", "app-members", "notes"},
                         Origin::kLocal, slot)
                .detail,
            "null");
  EXPECT_EQ(
      dsp.dispatch(base::Context::Background(), cfg, {"k", "app-members", ""}, Origin::kLocal, slot)
          .detail,
      "no app named");
  guest->On("data.members", GuestAnswer::Fail("slow"));
  EXPECT_EQ(dsp.dispatch(base::Context::Background(), cfg, {"k", "app-members", "notes"},
                         Origin::kLocal, slot)
                .detail,
            "read notes's history: slow");
}

}  // namespace
}  // namespace pelmor::host
