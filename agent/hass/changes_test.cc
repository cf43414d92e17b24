/*
 * Checks the change sentences, the reset phrases and the text cleaning against literal strings.
 * The sentence cases start from one base snapshot, vary it with a small helper and run Detect and
 * Sentence together, so wording and order are tested as the household would read them. The
 * manifest and entries helpers build just enough JSON for the code to decode. Changing a phrase or
 * the order of groups means changing the expected strings here.
 */
#include "agent/hass/changes.h"

#include "gtest/gtest.h"

namespace pelmor::hass {
namespace {

// An empty name leaves the key out altogether, which exercises the fallback to the folder name.
// Values are pasted in unescaped, so they must not contain quotes or backslashes.
std::string manifest(std::string_view name, std::string_view version) {
  std::string out = "{";
  if (!name.empty()) out += fmt::format(R"("name":"{}",)", name);
  return out + fmt::format(R"("version":"{}","domain":"x"}})", version);
}

// Keeps the order of the list and allows repeated domains, which the first-entry-wins case depends
// on.
std::string entries(std::vector<std::pair<std::string, std::string>> list) {
  std::vector<std::string> items;
  for (const auto& [domain, title] : list) {
    items.push_back(fmt::format(R"({{"domain":"{}","title":"{}","entry_id":"e"}})", domain, title));
  }
  return fmt::format(R"({{"version":1,"data":{{"entries":[{}]}}}})", fmt::join(items, ","));
}

TEST(ChangesTest, SentencesBetweenTwoSnapshots) {
  const Snapshot base = {
      {"configuration.yaml", "a: 1\n"},
      {"custom_components/hacs/manifest.json", manifest("HACS", "1.0")},
      {".storage/core.config_entries", entries({{"hue", "Philips Hue"}})},
  };
  struct Case {
    std::string name;
    Snapshot newer;
    bool clock;
    std::string want;
  };
  // Works on a copy, so the cases do not affect each other. Drops come before changes: a key given
  // in both ends up present.
  auto with = [&base](std::vector<std::pair<std::string, std::string>> changes,
                      std::vector<std::string> drop = {}) {
    Snapshot s = base;
    for (const std::string& key : drop) s.erase(key);
    for (auto& [key, data] : changes) s[key] = data;
    return s;
  };
  // The removal case covers several rules at once: HACS gets the restart note while the
  // integrations do not, the untitled first mqtt entry wins over "second", and later groups start
  // in lower case.
  const std::vector<Case> cases = {
      {"identical", base, false, ""},
      {"other manifest keys",
       with({{"custom_components/hacs/manifest.json",
              R"({"version":"1.0","name":"HACS","iot_class":"y"})"}}),
       false, ""},
      {"updated while running",
       with({{"custom_components/hacs/manifest.json", manifest("HACS", "2.0")}}), true,
       "Updated HACS to 2.0 (takes effect at next restart)"},
      {"installed never qualified",
       with({{"custom_components/a/manifest.json", manifest("", "1")},
             {"custom_components/b/manifest.json", manifest("Bee", "1")}}),
       true, "Installed a and Bee"},
      {"three installed",
       with({{"custom_components/a/manifest.json", manifest("A", "1")},
             {"custom_components/b/manifest.json", manifest("B", "1")},
             {"custom_components/c/manifest.json", "not json"}}),
       false, "Installed 3 custom integrations"},
      {"removed custom and integration",
       with({{".storage/core.config_entries", entries({{"mqtt", ""}, {"mqtt", "second"}})}},
            {"custom_components/hacs/manifest.json"}),
       true,
       "Removed HACS (takes effect at next restart), added the mqtt integration, removed the "
       "Philips Hue integration"},
      {"entries file gone", with({}, {".storage/core.config_entries"}), false,
       "Removed the Philips Hue integration"},
      {"package and configuration once",
       with({{"configuration.yaml", "a: 2\n"}, {"packages/x y.yaml", ""}, {"scenes.yaml", ""}}),
       false, "Changed configuration, changed scenes"},
      {"empty file present on one side", with({{"automations.yaml", ""}}), false,
       "Changed automations"},
  };
  for (const Case& c : cases) {
    // The base is always the older side; the case name tells which row failed.
    EXPECT_EQ(Sentence(Detect(base, c.newer, c.clock)), c.want) << c.name;
  }
}

TEST(ChangesTest, ResetsAndTheirPhrase) {
  const Snapshot older = {{".storage/auth.corrupt.2026-01-01", ""}};
  const Snapshot newer = {{".storage/auth.corrupt.2026-01-01", ""},
                          {".storage/auth.corrupt.2026-02-01", ""},
                          {"home-assistant_v2.db.corrupt.2026-02-01T00:00:00", ""},
                          {"configuration.yaml", ""}};
  // The January auth file is in both snapshots and so is old news; configuration.yaml is new but
  // lacks the mark.
  EXPECT_EQ(Resets(older, newer),
            (std::vector<std::string>{".storage/auth.corrupt.2026-02-01",
                                      "home-assistant_v2.db.corrupt.2026-02-01T00:00:00"}));
  struct Case {
    std::vector<std::string> corrupt;
    std::string want;
  };
  // Inputs are deliberately unsorted or repeated where order and merging matter. The last row
  // yields nothing: two names lack the mark, and the third still has a slash before it.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"home-assistant_v2.db.corrupt.x", ".storage/auth.corrupt.y"},
       "Home Assistant could not read its users and logins and history and started without them"},
      {{".storage/auth.corrupt.1", ".storage/auth.corrupt.2", ".storage/lovelace.corrupt.3",
        ".storage/core.entity_registry.corrupt.4"},
       "Home Assistant could not read its users and logins, entities and lovelace and started "
       "without them"},
      {{"plain", "deep/er.corrupt.1", "/x"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResetPhrase(c.corrupt), c.want);
}

TEST(ChangesTest, CleanDropsControlsAndCutsNearSixtyBytes) {
  // Controls vanish without leaving a space, hence "Livingroom".
  EXPECT_EQ(internal::clean("Living\nroom\x7f lights"), "Livingroom lights");
  // The stray byte becomes U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(internal::clean("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(internal::clean(std::string(80, 'x')), std::string(60, 'x'));
  // The last character may run past 60 bytes, never past 63.
  std::string wide = std::string(59, 'x') + "\xf0\x9f\x8f\xa0" + "more";
  // At 59 bytes there is still room to start a character, so the four-byte one goes in whole and
  // makes 63; "more" is then cut.
  EXPECT_EQ(internal::clean(wide), std::string(59, 'x') + "\xf0\x9f\x8f\xa0");
  EXPECT_EQ(internal::clean("\xc2\x85"
                            "ok"),
            "ok");  // U+0085 is a control character
}

}  // namespace
}  // namespace pelmor::hass
