/*
 * Pins down the behaviour of the dashboard records: the expiry edge, the titles, the releases and
 * the exact JSON text. The helpers build values from short literals, and Encoded turns a record
 * into the string to compare. Since the JSON is compared as text, key order and left-out keys
 * count as much as the values, and changing a field's declaration shows up here.
 */
#include "shared/dashboard/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/rfc3339.h"

namespace pelmor::dashboard {
namespace {

// The text has to be valid RFC 3339, as the result is dereferenced unchecked.
base::OffsetTime OffsetAt(std::string_view text) { return *base::ParseRFC3339WithOffset(text); }

CatalogApp App(std::string name, std::string title, std::string version = "",
               std::string running = "", bool update = false) {
  CatalogApp app;
  app.name = std::move(name);
  app.title = std::move(title);
  app.version = std::move(version);
  app.running = std::move(running);
  // An app counts as installed when a running version is given.
  app.installed = !app.running.empty();
  app.update = update;
  return app;
}

template <typename T>
std::string Encoded(const T& record) {
  // An encoding error becomes part of the string, so it appears in the failed comparison.
  base::Result<std::string> text = base::EncodeJson(record);
  return text ? *text : "error: " + text.error().message();
}

TEST(RecordsTest, HandoffExpiresJustAfterTenMinutes) {
  const Handoff handoff{"c0de", "", "", "", OffsetAt("2026-03-09T12:00:00+01:00")};
  const base::Time issued = handoff.issued.time;
  EXPECT_FALSE(Expired(handoff, issued));
  EXPECT_FALSE(Expired(handoff, issued + std::chrono::minutes(10)));
  // The comparison is strict: ten minutes exactly still holds, one nanosecond more does not.
  EXPECT_TRUE(Expired(handoff, issued + std::chrono::minutes(10) + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(Expired(Handoff{"c0de", "", "", "", {}}, issued)) << "no issued time";
}

TEST(RecordsTest, TitleOfSplitsAtEveryHyphen) {
  // Empty pieces are kept, so "a--b" has two blanks and "-x" begins with one. A first byte outside
  // a to z, as in "9lives" or "éa", is left alone.
  const struct {
    std::string_view name, want;
  } cases[] = {
      {"files", "Files"},
      {"home-assistant", "Home Assistant"},
      {"a--b", "A  B"},
      {"-x", " X"},
      {"", ""},
      {"9lives", "9lives"},
      {"mealie", "Mealie"},
      {"éa", "éa"},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleOf(c.name), c.want) << c.name;
}

TEST(RecordsTest, TitleTakesTheCatalogsEvenWhenEmpty) {
  Catalog catalog;
  catalog.apps.emplace();
  catalog.apps->push_back(App("ha", "Home Assistant"));
  catalog.apps->push_back(App("blank", ""));
  EXPECT_EQ(Title(&catalog, "ha"), "Home Assistant");
  EXPECT_EQ(Title(&catalog, "blank"), "");
  EXPECT_EQ(Title(&catalog, "Ha"), "Ha") << "names match exactly";
  // The catalog has no such name; the title comes from TitleOf and merely equals that of "ha".
  EXPECT_EQ(Title(&catalog, "home-assistant"), "Home Assistant");
  EXPECT_EQ(Title(nullptr, "files"), "Files");
}

TEST(RecordsTest, ReleasesOfferTheCatalogVersionOnlyWithAnUpdate) {
  Catalog catalog;
  catalog.apps.emplace();
  catalog.apps->push_back(App("a", "A", "2", "1", true));
  // Version 5 is in the catalog, but without the update flag latest repeats the running 4.
  catalog.apps->push_back(App("b", "B", "5", "4"));
  // No running version means not installed, so this app is missing from the result.
  catalog.apps->push_back(App("c", "C", "1"));
  EXPECT_EQ(Encoded(Releases(catalog)),
            R"([{"name":"a","title":"A","running":"1","latest":"2","update":true},)"
            R"({"name":"b","title":"B","running":"4","latest":"4","update":false}])");
}

TEST(RecordsTest, GoldenJSONLeavesOutWhatIsEmpty) {
  const struct {
    // Fields marked kOmitEmpty vanish when empty, zero or false, while the others are written
    // regardless: "on":false, "detail":"" and "members":0 stay. A cap of -1 is not empty either.
    std::string what, got, want;
  } cases[] = {
      {"handoff", Encoded(Handoff{"c", "", "", "", OffsetAt("2026-03-09T12:00:00.5+01:00")}),
       R"({"code":"c","issued":"2026-03-09T12:00:00.5+01:00"})"},
      {"pending nesk", Encoded(Nesk{"pending", "home.example", "a@b.c", "", {}, "", ""}),
       R"({"state":"pending","name":"home.example","email":"a@b.c"})"},
      {"registered nesk",
       Encoded(
           Nesk{"registered", "n", "", "", OffsetAt("2027-01-01T00:00:00Z"), "yes", "10.0.0.2"}),
       R"({"state":"registered","name":"n","certUntil":"2027-01-01T00:00:00Z","resolves":"yes",)"
       R"("address":"10.0.0.2"})"},
      {"idle backup", Encoded(Backup{"D:\\b", false, "", {}, "", false, false, {}, {}}),
       R"({"folder":"D:\\b","on":false})"},
      {"backup end", Encoded(BackupEnd{OffsetAt("2026-01-02T03:04:05Z"), false, ""}),
       R"({"started":"2026-01-02T03:04:05Z","detail":""})"},
      {"folder check", Encoded(BackupFolderCheck{"E:\\", false, false, 0, 0, {}, ""}),
       R"({"folder":"E:\\"})"},
      {"full folder check",
       Encoded(BackupFolderCheck{"f", true, true, 2, 3, OffsetAt("2026-01-02T03:04:05Z"), "p"}),
       R"({"folder":"f","empty":true,"otherKey":true,"own":2,"earlier":3,)"
       R"("newest":"2026-01-02T03:04:05Z","previous":"p"})"},
      {"usage", Encoded(AppUsage{{}, {}, TierUsage{5, -1, 0, false, 0, 0, 0}, false}),
       R"({"cache":{"total":5,"cap":-1,"members":0}})"},
      {"pull", Encoded(Pull{"mealie", 1, 2, OffsetAt("2026-01-02T03:04:05Z").time}),
       R"({"app":"mealie","size":1,"installedSize":2,"started":"2026-01-02T03:04:05Z"})"},
      {"no catalog", Encoded(Catalog{}), R"({"fetched":"0001-01-01T00:00:00Z","apps":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(RecordsTest, ReadersIgnoreKeysTheyDoNotKnow) {
  // The key "later" belongs to no field and must not make decoding fail, so a newer writer can add
  // keys.
  base::Result<Handoff> handoff = base::DecodeJson<Handoff>(
      R"({"code":"c","later":1,"username":"jane","issued":"2026-03-09T12:00:00Z"})");
  ASSERT_TRUE(handoff) << handoff.error().message();
  EXPECT_EQ(handoff->username, "jane");
}

}  // namespace
}  // namespace pelmor::dashboard
