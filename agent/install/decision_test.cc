/*
 * Checks Decide and PelmorSatisfies against hand-made manifests and ids, covering the verdict, the
 * exact wording and the sentinel a refusal wraps. Most Decide cases are rows of one table run by a
 * single loop; the built-in upgrade floor and PelmorSatisfies have tests of their own. Messages
 * are compared whole, so rewording one in decision.cc, or changing a sentinel's text, means
 * changing the expected text here too.
 */
#include "agent/install/decision.h"

#include <gtest/gtest.h>

#include <optional>

#include "agent/install/errors.h"
#include "agent/install/manifest.h"

namespace pelmor::install {
namespace {

// Fills just the four manifest fields that Decide reads. Chain and platform are fixed, so two of
// these manifests match unless a test alters one, and an empty floor switches the min_upgrade_from
// check off.
Manifest release(std::string version, std::string floor = "") {
  return Manifest{.chain = "pelmor",
                  .platform = "windows-amd64",
                  .version = std::move(version),
                  .min_upgrade_from = std::move(floor)};
}

// An empty optional reaches Decide as a null pointer: no installed manifest, or no stable to
// compare a pin with. The install field is checked only in rows that expect a Decision; refusal
// rows set it to false merely to fill the position.
struct DecideCase {
  std::string name;
  std::string target;
  Manifest want;
  std::optional<Manifest> have;
  std::optional<Manifest> stable;
  bool install;
  std::string text;  // the reason, or the error's text
  // The sentinel that the refusal must wrap. Null marks a row that must succeed.
  const base::Sentinel* error = nullptr;
};

TEST(DecideTest, Table) {
  // The middle field alone sets the order: January, June and December 2026. The suffixes make the
  // ids distinct and take no part in date comparisons.
  const std::string old_id = "v3.20260101.aaaaaaa", mid_id = "v3.20260601.bbbbbbb",
                    new_id = "v3.20261201.ccccccc";
  // Differs from the installed manifest in platform and is also newer, so without the chain and
  // platform check the stable row using it would install.
  Manifest other_arm = release(new_id);
  other_arm.platform = "linux-amd64";
  // Rows for stable leave the stable manifest empty, since only pinned targets read it. Some rows
  // sit right on a boundary: "pinned at stable" and "floor equal passes" compare equal dates,
  // which must be accepted. The malformed ids each fail differently: v3 has no second field,
  // 2026010 is a number but one digit short, and 2026o101 has eight characters but contains a
  // letter.
  std::vector<DecideCase> cases = {
      {"stable moved",
       "stable",
       release(new_id),
       release(old_id),
       {},
       true,
       "stable moved to v3.20261201.ccccccc (installed v3.20260101.aaaaaaa)"},
      {"installed past stable",
       "stable",
       release(old_id),
       release(new_id),
       {},
       false,
       "installed v3.20261201.ccccccc is past stable v3.20260101.aaaaaaa; nothing to do"},
      {"stable already",
       "stable",
       release(mid_id),
       release(mid_id),
       {},
       false,
       "already at v3.20260601.bbbbbbb; nothing to do"},
      {"stable fresh",
       "stable",
       release(mid_id),
       {},
       {},
       true,
       "no installed manifest \xe2\x80\x94 taking stable v3.20260601.bbbbbbb"},
      {"latest downgrades",
       "latest",
       release(old_id),
       release(new_id),
       {},
       true,
       "latest -> v3.20260101.aaaaaaa (installed v3.20261201.ccccccc)"},
      {"dev fresh",
       "dev",
       release(old_id),
       {},
       {},
       true,
       "dev -> v3.20260101.aaaaaaa (no installed manifest)"},
      {"pinned already", new_id, release(new_id), release(new_id), release(mid_id), false,
       "already at v3.20261201.ccccccc; nothing to do"},
      {"pinned at stable", mid_id, release(mid_id), release(old_id), release(mid_id), true,
       "v3.20260601.bbbbbbb -> v3.20260601.bbbbbbb (installed v3.20260101.aaaaaaa)"},
      {"pinned no stable",
       new_id,
       release(new_id),
       release(old_id),
       {},
       false,
       "install: pinned release is below the stable floor: cannot pin v3.20261201.ccccccc "
       "\xe2\x80\x94 no stable to floor against",
       &kErrBelowFloor},
      {"pinned below stable",
       old_id,
       release(old_id),
       {},
       release(mid_id),
       false,
       "install: pinned release is below the stable floor: v3.20260101.aaaaaaa is older than "
       "stable v3.20260601.bbbbbbb \xe2\x80\x94 move stable to go there",
       &kErrBelowFloor},
      {"pinned other id",
       new_id,
       release(mid_id),
       {},
       release(mid_id),
       false,
       "install: manifest malformed or empty: asked for v3.20261201.ccccccc, manifest there "
       "names v3.20260601.bbbbbbb",
       &kErrManifest},
      {"other platform",
       "stable",
       other_arm,
       release(old_id),
       {},
       false,
       "install: manifest is for a different chain or platform: installed pelmor/windows-amd64, "
       "offered pelmor/linux-amd64",
       &kErrWrongChain},
      {"floor equal passes",
       "stable",
       release(new_id, old_id),
       release(old_id),
       {},
       true,
       "stable moved to v3.20261201.ccccccc (installed v3.20260101.aaaaaaa)"},
      {"floor later refuses",
       "stable",
       release(new_id, mid_id),
       release(old_id),
       {},
       false,
       "install: this machine is too old to upgrade to that release: installed "
       "v3.20260101.aaaaaaa is older than v3.20261201.ccccccc's min_upgrade_from "
       "v3.20260601.bbbbbbb \xe2\x80\x94 this machine cannot be upgraded to it and must be "
       "reinstalled",
       &kErrTooOldToUpgrade},
      {"floor without date",
       "stable",
       release(new_id, "v3"),
       release(old_id),
       {},
       false,
       "install: manifest malformed or empty: v3.20261201.ccccccc declares min_upgrade_from "
       "\"v3\", which has no date to compare against",
       &kErrManifest},
      {"installed without date",
       "stable",
       release(new_id, old_id),
       release("dev-build"),
       {},
       false,
       "install: this machine is too old to upgrade to that release: installed release id "
       "\"dev-build\" has no date to compare min_upgrade_from v3.20260101.aaaaaaa against",
       &kErrTooOldToUpgrade},
      {"offered without dots",
       "latest",
       release("v3"),
       {},
       {},
       false,
       "install: manifest malformed or empty: release id \"v3\" has no date field",
       &kErrManifest},
      {"offered seven digits",
       "latest",
       release("v3.2026010.aaaaaaa"),
       {},
       {},
       false,
       "install: manifest malformed or empty: release id \"v3.2026010.aaaaaaa\" has a "
       "non-numeric date field",
       &kErrManifest},
      {"offered letters",
       "latest",
       release("v3.2026o101.aaaaaaa"),
       {},
       {},
       false,
       "install: manifest malformed or empty: release id \"v3.2026o101.aaaaaaa\" has a "
       "non-numeric date field",
       &kErrManifest},
  };
  for (const DecideCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointers refer to optionals held in the table, which outlives the call.
    base::Result<Decision> got =
        Decide(c.target, c.want, c.have ? &*c.have : nullptr, c.stable ? &*c.stable : nullptr);
    // Refusal rows end inside this branch, because there is no Decision to inspect after an error.
    // A failed ASSERT leaves the whole test, skipping the remaining rows, while a failed EXPECT
    // lets the loop go on.
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.text);
      // The text could match without the sentinel being wrapped, so the identity that callers test
      // for is checked separately.
      EXPECT_TRUE(got.error().Is(*c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->install, c.install);
    EXPECT_EQ(got->reason, c.text);
  }
}

// The floor every written manifest carries is a date like any release's: a release of these days
// upgrades a machine installed after the floor and refuses one installed before it.
TEST(DecideTest, TheBuiltInFloorIsADateOfThisEra) {
  // Parsed on its own first, so that a malformed constant fails here and not as a refusal from
  // Decide further down.
  ASSERT_TRUE(internal::dateOf(kMinUpgradeFrom));
  // The offered date, 20261226, is later than both installed ones, so stable would upgrade either
  // machine if there were no floor. The two outcomes below therefore hold kMinUpgradeFrom to a
  // range: later than 20260101 and no later than 20261201. Moving the constant outside it means
  // choosing new dates here.
  const Manifest want = release("v3.20261226.bbbbbbb", std::string(kMinUpgradeFrom));
  const Manifest recent = release("v3.20261201.aaaaaaa");
  base::Result<Decision> after = Decide("stable", want, &recent, nullptr);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->install);
  const Manifest old = release("v3.20260101.aaaaaaa");
  base::Result<Decision> before = Decide("stable", want, &old, nullptr);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(kErrTooOldToUpgrade));
}

TEST(PelmorSatisfiesTest, Table) {
  // With no minimum to meet, the agent's id is not parsed, so even one without a date passes.
  EXPECT_TRUE(PelmorSatisfies("", "no-date"));
  // Equal dates satisfy the minimum although the suffixes differ.
  EXPECT_TRUE(PelmorSatisfies("v3.20260101.aaaaaaa", "v3.20260101.bbbbbbb"));
  base::Status older = PelmorSatisfies("v3.20260601.aaaaaaa", "v3.20260101.bbbbbbb");
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().Is(kErrPelmorTooOld));
  EXPECT_EQ(older.error().message(),
            "install: pelmor is older than the vm release requires: pelmor v3.20260101.bbbbbbb < "
            "min_pelmor v3.20260601.aaaaaaa \xe2\x80\x94 run `pelmor update` first; a pelmor that "
            "can no longer update is outside its support window and must be reinstalled");
  // An agent whose id cannot be dated is refused as too old, not let through, and the message
  // quotes the id so that an empty one stays visible.
  base::Status undated = PelmorSatisfies("v3.20260601.aaaaaaa", "");
  ASSERT_FALSE(undated);
  EXPECT_EQ(undated.error().message(),
            "install: pelmor is older than the vm release requires: the installed pelmor release "
            "id \"\" has no date to compare min_pelmor v3.20260601.aaaaaaa against");
  // The minimum is the unreadable side this time, so the manifest is blamed even though the
  // agent's id is well formed.
  base::Status bad_need = PelmorSatisfies("x", "v3.20260601.aaaaaaa");
  ASSERT_FALSE(bad_need);
  EXPECT_TRUE(bad_need.error().Is(kErrManifest));
}

}  // namespace
}  // namespace pelmor::install
