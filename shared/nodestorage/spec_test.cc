/*
 * Tests Validate, Marshal and Parse, starting from three valid specs: a lone node, a replicated
 * node and a diskless witness. The validation table pairs a starting spec with one change and the
 * exact message wanted; some rows break several rules at once to pin which check answers first.
 * The Marshal tests compare whole texts, including how absent, empty and zero fields are written.
 * The Parse tests send the starting specs through JSON and back, then feed in texts with unknown
 * keys, trailing characters, a cut-off end or invalid content.
 */
#include "shared/nodestorage/spec.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelmor::nodestorage {
namespace {

// The vg and lv join into the device path that Alone() spells out, so a change to either must be
// made there too.
Tier DataTier() { return Tier{"data", "/dev/vdb", "pelmorvol", "data", "metadata", "auto"}; }

// A single diskful node: valid as it stands.
Spec Alone() {
  Spec s;
  s.tiers = std::vector<Tier>{DataTier()};
  s.resource.name = "r0";
  s.resource.device = "/dev/mapper/pelmorvol-data";
  s.resource.max_peers = 4;
  // A node without replication passes without a config; it is set here because Replicated() builds
  // on this spec and needs one.
  s.resource.config = "resource r0 {}\n";
  return s;
}

// The flag and the device change together, since Validate demands a /dev/drbdN device once
// `replicated` is set.
Spec Replicated() {
  Spec s = Alone();
  s.resource.replicated = true;
  s.resource.device = "/dev/drbd0";
  return s;
}

// Leaves the tiers absent and max_peers at 0, which Validate would refuse on a diskful node.
Spec Witness() {
  Spec s;
  s.resource.name = "r0";
  s.resource.device = "/dev/drbd0";
  s.resource.replicated = true;
  s.resource.config = "resource r0 {}\n";
  s.resource.diskless = true;
  return s;
}

// One table row: `change` edits a valid spec in place, and `label` only identifies the row when it
// fails.
struct ValidateCase {
  std::string label;
  std::function<void(Spec&)> change;
  std::string want;  // "" for valid
};

TEST(ValidateTest, ChecksInOrder) {
  // Each row holds a pointer to a builder function, not a finished spec, so every row edits its
  // own fresh copy.
  const std::vector<std::pair<Spec (*)(), ValidateCase>> cases = {
      {Alone, {"valid alone", [](Spec&) {}, ""}},
      {Replicated,
       {"valid replicated without a data tier", [](Spec& s) { (*s.tiers)[0].name = "fast"; }, ""}},
      {Witness, {"valid witness", [](Spec&) {}, ""}},
      {Witness,
       {"witness ignores maxPeers and convert",
        [](Spec& s) {
          // An empty list counts as no tiers, just like an absent one. The bogus convert goes
          // unnoticed because the diskless branch returns before that check.
          s.tiers = std::vector<Tier>{};
          s.resource.convert = "bogus";
        },
        ""}},
      {Alone,
       {"underscore in LVM names",
        [](Spec& s) {
          (*s.tiers)[0].vg = "pelmor_vol";
          // The device has to follow the renamed vg, or the comparison with the data tier's
          // Mapper() would refuse the spec.
          s.resource.device = "/dev/mapper/pelmor_vol-data";
        },
        ""}},
      // 1 before everything else.
      {Alone,
       {"no resource name",
        [](Spec& s) {
          s.resource.name = "";
          s.resource.device = "x";
        },
        "node storage: the spec names no resource"}},
      {Alone,
       {"resource name grammar", [](Spec& s) { s.resource.name = "r0/../x"; },
        "node storage: resource name \"r0/../x\" is not letters, digits, \"_\" and \"-\" (at most "
        "63)"}},
      {Alone,
       {"resource name too long", [](Spec& s) { s.resource.name = std::string(64, 'a'); },
        "node storage: resource name \"" + std::string(64, 'a') +
            "\" is not letters, digits, \"_\" and \"-\" (at most 63)"}},
      {Alone,
       {"resource name starts with a hyphen", [](Spec& s) { s.resource.name = "-r0"; },
        "node storage: resource name \"-r0\" is not letters, digits, \"_\" and \"-\" (at most "
        "63)"}},
      // The DRBD text renderer takes these names, so the spec does too.
      {Alone, {"hyphenated resource name", [](Spec& s) { s.resource.name = "home-r0"; }, ""}},
      {Alone,
       {"longest resource name", [](Spec& s) { s.resource.name = std::string(63, 'a'); }, ""}},
      // 2 before 3.
      {Replicated,
       {"replicated without config",
        [](Spec& s) {
          s.resource.config = "";
          // This device would fail the next check, so the wanted message shows that the config is
          // looked at first.
          s.resource.device = "drbd0";
        },
        "node storage: resource r0 carries no .res config"}},
      {Alone,
       {"device not under /dev/", [](Spec& s) { s.resource.device = "/devx/drbd0"; },
        "node storage: resource r0: \"/devx/drbd0\" is not a device path"}},
      {Replicated,
       {"replicated device not a DRBD device",
        [](Spec& s) { s.resource.device = "/dev/drbd0/../sda"; },
        "node storage: resource r0: \"/dev/drbd0/../sda\" is not a DRBD device (/dev/drbdN)"}},
      // 4.x
      {Witness,
       {"witness without DRBD",
        [](Spec& s) {
          s.resource.replicated = false;
          // A tier on a witness is a fault of its own, but the missing replication is reported
          // before the tiers are counted.
          s.tiers = std::vector<Tier>{DataTier()};
        },
        "node storage: a diskless node in a home that runs no DRBD has nothing to do"}},
      {Witness,
       {"witness with tiers",
        [](Spec& s) {
          // Three rules are broken here: tiers on a witness, two tiers of one name, and seeding.
          // The count is reported because it precedes the seeding check, and a witness's tiers are
          // never inspected one by one.
          s.tiers = std::vector<Tier>{DataTier(), DataTier()};
          s.resource.fresh_init = true;
        },
        "node storage: a diskless node carries 2 tier(s); a witness builds none"}},
      {Witness,
       {"witness seeding", [](Spec& s) { s.resource.fresh_init = true; },
        "node storage: a diskless witness cannot seed a flock (FreshInit on r0)"}},
      // 5 before 6.
      {Alone,
       {"no tiers",
        [](Spec& s) {
          // Makes the list absent instead of empty; max_peers 0 would also be refused, but only
          // after the tier count.
          s.tiers.reset();
          s.resource.max_peers = 0;
        },
        "node storage: a diskful node with no tiers has nothing for r0 to attach"}},
      {Alone,
       {"maxPeers 0 without DRBD", [](Spec& s) { s.resource.max_peers = 0; },
        "node storage: resource r0: maxPeers 0 -- metadata needs at least one peer slot, and the "
        "number is baked in at create-md"}},
      // 7.x
      {Alone,
       {"tier without a name", [](Spec& s) { (*s.tiers)[0].name = ""; },
        "node storage: a tier has no name"}},
      {Alone,
       {"second tier of the same name, before its device",
        [](Spec& s) {
          // The copy keeps the name "data", while its device and vg would each fail as well. The
          // first tier passes in full, so the duplicate name is the first failure met.
          Tier t = DataTier();
          t.device = "nope";
          t.vg = "";
          s.tiers->push_back(t);
        },
        "node storage: two tiers are both called \"data\""}},
      {Alone,
       {"tier device not under /dev/", [](Spec& s) { (*s.tiers)[0].device = "vdb"; },
        "node storage: tier data: \"vdb\" is not a device path"}},
      {Alone,
       {"tier device climbing out of /dev/",
        [](Spec& s) { (*s.tiers)[0].device = "/dev/../etc/passwd"; },
        "node storage: tier data: \"/dev/../etc/passwd\" is not a plain device path under /dev/"}},
      {Alone,
       {"tier device with a blank", [](Spec& s) { (*s.tiers)[0].device = "/dev/vd b"; },
        "node storage: tier data: \"/dev/vd b\" is not a plain device path under /dev/"}},
      {Alone,
       {"vg before lv",
        [](Spec& s) {
          (*s.tiers)[0].vg = "";
          (*s.tiers)[0].lv = "";
        },
        "node storage: tier data has no vg name"}},
      {Alone,
       {"lv with a hyphen", [](Spec& s) { (*s.tiers)[0].lv = "my-data"; },
        "node storage: tier data: lv name \"my-data\" contains - or /, which device-mapper escapes "
        "-- /dev/mapper/<vg>-<lv> would not name the device it built"}},
      {Alone,
       {"metaLV with a slash", [](Spec& s) { (*s.tiers)[0].meta_lv = "a/b"; },
        "node storage: tier data: metaLV name \"a/b\" contains - or /, which device-mapper escapes "
        "-- /dev/mapper/<vg>-<lv> would not name the device it built"}},
      {Alone,
       {"vg with a line feed", [](Spec& s) { (*s.tiers)[0].vg = "vg\n"; },
        "node storage: tier data: vg name \"vg\\n\" holds characters LVM does not take"}},
      {Alone,
       {"same data and metadata LV", [](Spec& s) { (*s.tiers)[0].meta_lv = "data"; },
        "node storage: tier data: the data and metadata LVs are both called \"data\""}},
      {Alone,
       {"empty mode", [](Spec& s) { (*s.tiers)[0].mode = ""; },
        "node storage: tier data: \"\" is not an encryption mode"}},
      // 8.x
      {Alone,
       {"no data tier without DRBD", [](Spec& s) { (*s.tiers)[0].name = "fast"; },
        "node storage: a node that runs no DRBD mounts its data tier directly, and this spec has "
        "none"}},
      {Alone,
       {"DRBD device without DRBD", [](Spec& s) { s.resource.device = "/dev/drbd0"; },
        "node storage: resource r0 is not replicated, so its device must be the data LV "
        "/dev/mapper/pelmorvol-data, not /dev/drbd0"}},
      // 9.x
      {Alone,
       {"unknown convert", [](Spec& s) { s.resource.convert = "enable"; },
        "node storage: resource r0: \"enable\" is not a convert intent"}},
      {Alone, {"convert off DRBD", [](Spec& s) { s.resource.convert = "disable"; }, ""}},
      {Replicated,
       {"convert while replicated", [](Spec& s) { s.resource.convert = "disable"; },
        "node storage: resource r0 carries convert=disable while replicated"}},
  };
  // The binding `base` is the row's builder function. It does not get in the way of `base::Status`
  // below, because a name before "::" is looked up only among namespaces, types and templates.
  for (const auto& [base, c] : cases) {
    Spec spec = base();
    c.change(spec);
    base::Status got = Validate(spec);
    // A spec that passes must yield an empty message, matching the empty `want` of the valid rows.
    EXPECT_EQ(base::MessageOf(got), c.want) << c.label;
  }
}

TEST(MarshalTest, GoldenBytes) {
  // Taken from Go's json.MarshalIndent(spec, "", "  ") plus "\n" over the same record.
  Spec alone = Alone();
  alone.resource.config = "resource r0 {\n  <x> & \"q\"\n}\n";
  alone.resource.fresh_init = true;
  // The fields replicated, convert and diskless hold their zero values here and so leave no key,
  // while freshInit appears because it was set.
  EXPECT_EQ(
      Marshal(alone).value(),
      "{\n  \"tiers\": [\n    {\n      \"name\": \"data\",\n      \"device\": \"/dev/vdb\",\n "
      "     \"vg\": \"pelmorvol\",\n      \"lv\": \"data\",\n      \"metaLV\": \"metadata\",\n  "
      "    \"mode\": \"auto\"\n    }\n  ],\n  \"resource\": {\n    \"name\": \"r0\",\n    "
      "\"device\": \"/dev/mapper/pelmorvol-data\",\n    \"maxPeers\": 4,\n    \"config\": "
      "\"resource r0 {\\n  \\u003cx\\u003e \\u0026 \\\"q\\\"\\n}\\n\",\n    \"freshInit\": "
      "true\n  }\n}\n");

  Spec witness = Witness();
  witness.resource.max_peers = 4;
  witness.resource.config = "c";
  // The absent tier list is written as null instead of being left out, and maxPeers shows up on a
  // witness as soon as it is not 0.
  EXPECT_EQ(Marshal(witness).value(),
            "{\n  \"tiers\": null,\n  \"resource\": {\n    \"name\": \"r0\",\n    \"device\": "
            "\"/dev/drbd0\",\n    \"replicated\": true,\n    \"maxPeers\": 4,\n    \"config\": "
            "\"c\",\n    \"diskless\": true\n  }\n}\n");

  // Now the list is present but empty and must come out as [], not null. At the same time
  // max_peers 0 drops its key, and the bogus convert is written as it stands, since Validate does
  // not look at it on a diskless node.
  witness.tiers = std::vector<Tier>{};
  witness.resource.max_peers = 0;
  witness.resource.convert = "bogus";
  EXPECT_EQ(Marshal(witness).value(),
            "{\n  \"tiers\": [],\n  \"resource\": {\n    \"name\": \"r0\",\n    \"device\": "
            "\"/dev/drbd0\",\n    \"replicated\": true,\n    \"convert\": \"bogus\",\n    "
            "\"config\": \"c\",\n    \"diskless\": true\n  }\n}\n");
}

TEST(MarshalTest, RefusesAnInvalidSpecWithItsCheck) {
  Spec spec = Alone();
  spec.resource.name = "";
  // The prefix stands once, because Marshal returns Validate's error without wrapping it again.
  EXPECT_EQ(Marshal(spec).error().message(), "node storage: the spec names no resource");
}

TEST(ParseTest, RoundTrips) {
  for (Spec spec : {Alone(), Replicated(), Witness()}) {
    std::string text = Marshal(spec).value();
    base::Result<Spec> parsed = Parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Comparing optionals tells an absent list from an empty one, so the witness also shows that
    // null decodes back to absent.
    EXPECT_EQ(*parsed, spec);
    // Encoding the parsed spec again must reproduce the same bytes.
    EXPECT_EQ(Marshal(*parsed).value(), text);
  }
}

TEST(ParseTest, RefusesUnknownKeysByName) {
  // These texts break Validate's rules too; the last one, for instance, names no resource. The
  // unknown key is reported because decoding fails before validation begins.
  EXPECT_EQ(Parse(R"({"tiers":null,"resource":{"name":"r0","bogus":1}})").error().message(),
            "node storage: json: unknown field \"bogus\"");
  EXPECT_EQ(Parse(R"({"tiers":[{"name":"a","size":3}]})").error().message(),
            "node storage: json: unknown field \"size\"");
  EXPECT_EQ(Parse(R"({"extra":true})").error().message(),
            "node storage: json: unknown field \"extra\"");
}

TEST(ParseTest, DecodesTheFirstValueOnlyAndValidates) {
  std::string text = Marshal(Alone()).value();
  // The added text is not valid JSON, yet parsing succeeds because reading stops after the first
  // complete value.
  EXPECT_TRUE(Parse(text + "{garbage"));
  // Ending inside the first value is an error, unlike extra text after it.
  EXPECT_EQ(Parse("{\"tiers\":[").error().message(), "node storage: unexpected EOF");
  // The missing tiers key leaves the list absent, and `replicated` defaults to false, so neither
  // the empty config nor the DRBD path is objected to; the tier count is the first check to fail.
  EXPECT_EQ(Parse(R"({"resource":{"name":"r0","device":"/dev/drbd0"}})").error().message(),
            "node storage: a diskful node with no tiers has nothing for r0 to attach");
}

}  // namespace
}  // namespace pelmor::nodestorage
