/*
 * Trims and upper-cases a copy of the configured type, so " AllSync " becomes "ALLSYNC" and
 * matches the upper-case literals; an unknown type gives an empty answer.
 */
#include "agent/reportcard/w32time.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace pelmor::reportcard::internal {

std::string w32timeSynced(std::string_view type) {
  std::string value(base::TrimSpace(type));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (value == "NTP" || value == "NT5DS" || value == "ALLSYNC") return "yes";
  if (value == "NOSYNC") return "no";
  return "";
}

}  // namespace pelmor::reportcard::internal
