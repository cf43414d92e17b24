// What changed in Home Assistant between two members, in one sentence for the household, and
// what it found unreadable and started without.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/hass/signals.h"

namespace pelmor::hass {

// The change groups from `older` to `newer`, in the order the sentence tells them. `clock`: the
// newer member was taken while Home Assistant ran, so a changed custom integration takes effect
// only at its next restart.
std::vector<std::string> Detect(const Snapshot& older, const Snapshot& newer, bool clock);
// The groups joined into one sentence; empty for none.
std::string Sentence(const std::vector<std::string>& groups);
// The corrupt files new in `newer`, sorted.
std::vector<std::string> Resets(const Snapshot& older, const Snapshot& newer);
// "Home Assistant could not read its ... and started without them"; empty when nothing is named.
std::string ResetPhrase(std::vector<std::string> corrupt);

namespace internal {
// Control characters dropped, invalid UTF-8 as U+FFFD, cut at about 60 bytes.
std::string clean(std::string_view text);
}  // namespace internal

}  // namespace pelmor::hass
