/*
 * Tells whether a record of adapter settings holds anything, and lays it out as pairs or as text.
 */
#include "agent/nic/offload.h"

#include <fmt/format.h>

namespace pelmor::nic {

bool Offload::Empty() const { return guid.empty() && keyword.empty() && !HasValues(); }

bool Offload::HasValues() const { return !value.empty() || !rsc4.empty() || !rsc6.empty(); }

std::vector<std::pair<std::string, std::string>> Offload::Settings() const {
  return {{keyword, value}, {kRsc4Keyword, rsc4}, {kRsc6Keyword, rsc6}};
}

std::string Offload::String() const {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("{{GUID:{} Keyword:{} Value:{} RSC4:{} RSC6:{}}}", guid, keyword, value, rsc4,
                     rsc6);
}

}  // namespace pelmor::nic
