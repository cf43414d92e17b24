// Whether Windows's time service follows a time server, from its configured source (the Type
// value of its parameters): a setting, not a measurement of the clock.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::reportcard::internal {

// "yes" for NTP, NT5DS and AllSync, "no" for NoSync, "" for anything else (any case, spaces
// around ignored).
std::string w32timeSynced(std::string_view type);

}  // namespace pelmor::reportcard::internal
