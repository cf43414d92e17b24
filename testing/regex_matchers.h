// Regular-expression matchers that read the same on both systems: GoogleTest's own
// (MatchesRegex, ContainsRegex) use POSIX regex on Linux but a "simple" dialect without bracket
// expressions or counts on Windows, so tests that run under both take std::regex's ECMAScript.
#pragma once

#include <regex>
#include <string>

#include "gmock/gmock.h"

namespace pelmor::testing {

// The whole text matches `pattern`.
MATCHER_P(FullyMatches, pattern, "matches the regular expression " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// Some part of the text matches `pattern`.
MATCHER_P(ContainsMatch, pattern, "contains a match of " + std::string(pattern)) {
  return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace pelmor::testing
