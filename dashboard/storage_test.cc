/*
 * Checks the storage card's phrases on fixed numbers, then the whole card against a dashboard
 * whose admin port gives scripted answers. The first two tests call the word functions directly.
 * The fixture tests set an answer through Usage or SetAnswer, then call Storage or send requests
 * with the signed-in cookie. An answer stays in force until the next one is set, so a test that
 * needs another sets it midway.
 */
#include "dashboard/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The arguments follow the field order of TierUsage. The defaults describe a tier not yet
// measured, so a case spells out only the numbers it is about.
TierUsage Tier(int64_t total, int64_t cap, int64_t members, bool measured = false,
               int64_t current = 0, int64_t uncompressed = 0, int64_t history = 0) {
  return {total, cap, members, measured, current, uncompressed, history};
}

// The last two cases sit on either side of the size comparison: 1.2 GB against 3 GB shows both
// figures, 3 MB against 3 MB only one.
TEST(NowWords, MeasuredOrNot) {
  struct Case {
    TierUsage tier;
    bool measuring;
    std::string want;
  } cases[] = {
      {Tier(2'000'000'000, -1, 0), true, "Measuring… (2.00 GB with its history)"},
      {Tier(5'000, -1, 0), false, "Not measured (5 kB with its history)"},
      {Tier(0, -1, 0, true, 1'200'000'000, 3'000'000'000), false,
       "1.20 GB on disk · 3.00 GB before compression"},
      {Tier(0, -1, 0, true, 3'000'000, 3'000'000), false, "3 MB on disk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NowWords(c.tier, c.measuring, "with its history"), c.want);
  }
}

// The first case has a history of 500 kB but no members, which pins that the count is looked at
// before the size.
TEST(PastWords, CountsInWords) {
  struct Case {
    TierUsage tier;
    std::string want;
  } cases[] = {
      {Tier(0, -1, 0, true, 0, 0, 500'000), "None yet"},
      {Tier(0, -1, 1), "1 snapshot"},
      {Tier(0, -1, 3), "3 snapshots"},
      {Tier(0, -1, 3, true, 0, 0, 1'200'000'000), "1.20 GB · 3 snapshots"},
  };
  for (const Case& c : cases) EXPECT_EQ(PastWords(c.tier, "snapshot"), c.want);
}

class StorageTest : public ::testing::Test {
 protected:
  // The signed-in cookie goes with the page requests; without it the clearing request is answered
  // 401, as the last test checks.
  StorageTest() {
    d.Installed({"photos"});
    cookie = d.SignIn();
  }
  void Usage(const AppUsage& usage) {
    const std::string detail = *base::EncodeJson(usage);
    // The callback runs after this method has returned, so it holds its own copy of the encoded
    // text.
    d.port.SetAnswer([detail](const base::Context&, const api::Directive& dir) {
      // Clearing fails while the usage question succeeds, so one card can show both the refusal
      // and the sizes.
      if (dir.kind == "app-cache-empty") {
        return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "the app is busy"));
      }
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id, detail));
    });
  }
  test::TestDashboard d;
  std::string cookie;
};

// The data cap is 0 and the files cap is -1, so only the data appears in the room line. With no
// cache in the usage, its words leave the cache out.
TEST_F(StorageTest, DataAndFilesWithoutACache) {
  AppUsage usage;
  usage.data = Tier(0, 0, 2, true, 1'000'000, 500'000, 4'000'000);
  usage.files = Tier(0, -1, 0, true, 2'000'000'000, 0);
  Usage(usage);
  StorageView view = Storage(d.app, base::Context::Background(), "photos");
  EXPECT_EQ(view.error, "");
  ASSERT_EQ(view.tiers.size(), 2u);
  EXPECT_EQ(view.tiers[0].name, "Data");
  EXPECT_EQ(view.tiers[0].past_words, "4 MB · 2 snapshots");
  EXPECT_EQ(view.tiers[1].name, "Your files");
  EXPECT_EQ(view.tiers[1].past, "Versions");
  EXPECT_EQ(view.cache, "");
  // A cap of 0 is a limit; -1 is none.
  EXPECT_EQ(view.room,
            "Room: up to 0 kB for its data and history. No app can take the last of the space "
            "from the others.");
  // The whole card costs a single directive, with the bare app name as payload.
  ASSERT_EQ(d.port.Sent().size(), 1u);
  EXPECT_EQ(d.port.Sent()[0].kind, "app-usage");
  EXPECT_EQ(d.port.Sent()[0].payload, "photos");
}

// Two caps give two phrases joined by ", and", and the present cache adds its word to the data
// phrase. Because measuring is set, the rendered card must also carry the polling trigger.
TEST_F(StorageTest, ACacheAndTwoLimits) {
  AppUsage usage;
  usage.data = Tier(0, 10'000'000'000, 0, true, 1, 1);
  usage.files = Tier(0, 20'000'000'000, 0, true, 1, 1);
  usage.cache = Tier(0, -1, 0, true, 300'000'000);
  usage.measuring = true;
  Usage(usage);
  StorageView view = Storage(d.app, base::Context::Background(), "photos");
  EXPECT_EQ(view.cache, "300 MB on disk");
  EXPECT_EQ(view.room,
            "Room: up to 10.00 GB for its data, cache and history, and 20.00 GB for your files "
            "and their versions. No app can take the last of the space from the others.");
  http::Response r = d.Get("/f/storage?app=photos", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"(hx-get="/f/storage?app=photos" hx-trigger="every 5s")"));
  EXPECT_THAT(r.body, HasSubstr("Clearing it restarts the app."));
}

// Covers a directive that is refused, whose detail becomes the message, and one that is done but
// carries an array where an object is expected. A card with an error must not go on polling.
TEST_F(StorageTest, RefusalsAndUnreadableAnswersAreShown) {
  d.port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "Photos is not installed."));
  });
  EXPECT_EQ(Storage(d.app, base::Context::Background(), "photos").error,
            "Photos is not installed.");
  d.port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id, "[]"));
  });
  StorageView view = Storage(d.app, base::Context::Background(), "photos");
  EXPECT_THAT(view.error, HasSubstr("json: cannot unmarshal array"));
  const std::string card = d.Get("/f/storage?app=photos", cookie).body;
  EXPECT_THAT(card, HasSubstr("Could not read it: json: cannot unmarshal array"));
  EXPECT_THAT(card, Not(HasSubstr("hx-trigger")));
}

TEST_F(StorageTest, ClearingTheCacheSwapsTheCardWithItsResult) {
  AppUsage usage;
  usage.cache = Tier(0, -1, 0, true, 300'000'000);
  Usage(usage);
  // With the htmx header the answer is the card itself, holding the failure text next to sizes
  // read after the attempt.
  http::Response r = d.Post("/cache/clear", "app=photos", cookie, {{"HX-Request", "true"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Could not clear it: the app is busy"));
  EXPECT_THAT(r.body, HasSubstr("300 MB on disk"));
  EXPECT_THAT(d.logs.Lines(),
              Contains("dashboard: clear photos's cache: outcome={ID:fake-1 State:failed "
                       "Detail:the app is busy} err=<nil>"));
  d.port.SetAnswer(nullptr);  // done at once
  // The same post without the header gets the redirect.
  r = d.Post("/cache/clear", "app=photos", cookie);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/apps/photos?storage");
  // Signed in, an app the dashboard does not know gives 404; without a cookie even a known app
  // gives 401.
  EXPECT_EQ(d.Post("/cache/clear", "app=unknown", cookie).status, 404);
  EXPECT_EQ(d.Post("/cache/clear", "app=photos").status, 401);
}

}  // namespace
}  // namespace pelmor::dashboard
