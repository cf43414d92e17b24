// The two lines that say which pelmor and which VM release this machine runs.
#pragma once

#include <string>

namespace pelmor::cli {

// "pelmor <version>\nvm     <release>\n", the release read from the record at `record`.
std::string versionLines(const std::string& record);

}  // namespace pelmor::cli
