/*
 * Chooses between installing, leaving alone and refusing by comparing release ids on the date in
 * their second field. Decide first runs the checks shared by the targets (same chain and platform,
 * the min_upgrade_from floor, a dated offered id), then branches on the target, taking any word
 * other than dev, latest or stable as a pinned id. A Decision with install false means nothing to
 * do; a refusal is an error.
 */
#include "agent/install/decision.h"

#include <fmt/format.h>

#include "agent/install/errors.h"
#include "agent/install/names.h"
#include "base/parse_int.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::install {
namespace internal {

// Turns v3.20260101.aaaaaaa into 20260101. Year, month and day run from high to low digits, so
// comparing the integers orders the dates.
base::Result<int64_t> dateOf(std::string_view id) {
  std::vector<std::string> fields = base::Split(id, ".");
  if (fields.size() < 2) {
    return base::Fail(Refuse(kErrManifest, "release id {} has no date field", base::Quote(id)));
  }
  std::optional<int64_t> date = base::ParseInt64(fields[1]);
  // The length check keeps the integers comparable: 2026010 parses, but would sort below 20260101.
  if (!date || fields[1].size() != 8) {
    return base::Fail(
        Refuse(kErrManifest, "release id {} has a non-numeric date field", base::Quote(id)));
  }
  return *date;
}

}  // namespace internal

namespace {

using internal::dateOf;

std::string armOf(const Manifest& m) { return m.chain + "/" + m.platform; }

// The caller has ruled out an empty floor. An undated floor is blamed on the offered manifest
// (kErrManifest), an undated installed id on the machine (kErrTooOldToUpgrade).
base::Status checkFloor(const Manifest& want, const Manifest& have) {
  const std::string& floor = want.min_upgrade_from;
  base::Result<int64_t> floor_date = dateOf(floor);
  if (!floor_date) {
    return base::Fail(Refuse(
        kErrManifest, "{} declares min_upgrade_from {}, which has no date to compare against",
        want.version, base::Quote(floor)));
  }
  base::Result<int64_t> have_date = dateOf(have.version);
  if (!have_date) {
    return base::Fail(
        Refuse(kErrTooOldToUpgrade,
               "installed release id {} has no date to compare min_upgrade_from {} against",
               base::Quote(have.version), floor));
  }
  // Equal dates pass: a floor of 20260601 admits an installed 20260601 and refuses 20260101.
  if (*have_date < *floor_date) {
    return base::Fail(Refuse(kErrTooOldToUpgrade,
                             "installed {} is older than {}'s min_upgrade_from {} \xe2\x80\x94 "
                             "this machine cannot be upgraded to it and must be reinstalled",
                             have.version, want.version, floor));
  }
  return {};
}

// Compares whole ids, not dates, so a different id installs even when it is older. Callers must
// refuse unwanted moves first.
Decision finalAnswer(std::string_view target, const Manifest& want, const Manifest* have) {
  if (have != nullptr && have->version == want.version) {
    return {false, fmt::format("already at {}; nothing to do", want.version)};
  }
  std::string from = have != nullptr ? "installed " + have->version : "no installed manifest";
  return {true, fmt::format("{} -> {} ({})", target, want.version, from)};
}

}  // namespace

base::Result<Decision> Decide(std::string_view target, const Manifest& want, const Manifest* have,
                              const Manifest* stable) {
  // A machine with no installed manifest skips both this check and the floor.
  if (have != nullptr && (have->chain != want.chain || have->platform != want.platform)) {
    return base::Fail(
        Refuse(kErrWrongChain, "installed {}, offered {}", armOf(*have), armOf(want)));
  }
  if (have != nullptr && !want.min_upgrade_from.empty()) {
    if (base::Status ok = checkFloor(want, *have); !ok) return base::Fail(ok.error());
  }
  // Parsed ahead of the branches, so an undated offer is refused for dev and latest too, although
  // they never compare the date.
  base::Result<int64_t> want_date = dateOf(want.version);
  if (!want_date) return base::Fail(want_date.error());

  // These targets follow the channel in either direction: with 20261201 installed and 20260101
  // offered, the answer is to install.
  if (target == "dev" || target == "latest") return finalAnswer(target, want, have);
  if (target == "stable") {
    if (have == nullptr) {
      return Decision{true, "no installed manifest \xe2\x80\x94 taking stable " + want.version};
    }
    base::Result<int64_t> have_date = dateOf(have->version);
    if (!have_date) return base::Fail(have_date.error());
    if (*have_date < *want_date) {
      return Decision{
          true, fmt::format("stable moved to {} (installed {})", want.version, have->version)};
    }
    if (have->version == want.version) return finalAnswer(target, want, have);
    // A newer pinned or latest release stays: stable never moves a machine back.
    return Decision{false, fmt::format("installed {} is past stable {}; nothing to do",
                                       have->version, want.version)};
  }

  // From here the target is a pinned id, and the manifest must name exactly that release.
  if (want.version != target) {
    return base::Fail(
        Refuse(kErrManifest, "asked for {}, manifest there names {}", target, want.version));
  }
  if (stable == nullptr) {
    return base::Fail(
        Refuse(kErrBelowFloor, "cannot pin {} \xe2\x80\x94 no stable to floor against", target));
  }
  base::Result<int64_t> stable_date = dateOf(stable->version);
  if (!stable_date) return base::Fail(stable_date.error());
  // Only the offered and stable dates count here. With stable at 20260601, a pin dated 20260601
  // passes and one dated 20260101 is refused.
  if (*want_date < *stable_date) {
    return base::Fail(Refuse(kErrBelowFloor,
                             "{} is older than stable {} \xe2\x80\x94 move stable to go there",
                             target, stable->version));
  }
  return finalAnswer(target, want, have);
}

// An empty minimum returns before the agent's id is parsed, so an undated agent passes then.
// Otherwise an undated agent counts as too old, while an undated minimum is kErrManifest.
base::Status PelmorSatisfies(std::string_view min_pelmor, std::string_view agent) {
  if (min_pelmor.empty()) return {};
  base::Result<int64_t> need = dateOf(min_pelmor);
  if (!need) return base::Fail(need.error());
  base::Result<int64_t> have = dateOf(agent);
  if (!have) {
    return base::Fail(
        Refuse(kErrPelmorTooOld,
               "the installed pelmor release id {} has no date to compare min_pelmor {} against",
               base::Quote(agent), min_pelmor));
  }
  if (*have < *need) {
    return base::Fail(Refuse(kErrPelmorTooOld,
                             "pelmor {} < min_pelmor {} \xe2\x80\x94 run `pelmor update` first; a "
                             "pelmor that can no longer update is outside its support window and "
                             "must be reinstalled",
                             agent, min_pelmor));
  }
  return {};
}

}  // namespace pelmor::install
