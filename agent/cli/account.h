// Who runs the command: the defaults of `open`'s -user, -name and -lang.
#pragma once

#include <string>

namespace pelmor::cli {

// The first non-empty of SUDO_USER, USER and USERNAME; "" when none is set.
std::string accountUser();
// The account database's full name of `user` (its GECOS field up to the first comma); "" when
// the lookup fails.
std::string accountName(const std::string& user);
// LANG's language: the part before its first "_" or "." (when that stands at position 1 or
// later), lower-cased when it has exactly two letters; "en" for anything else.
std::string accountLang();

}  // namespace pelmor::cli
