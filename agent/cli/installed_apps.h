// The apps installed here, as the app cache folder names them.
#pragma once

#include <string>
#include <vector>

namespace pelmor::cli {

// The names of the manifests in `folder`, sorted; a manifest that does not parse (or names no
// app) counts under its file name. A folder that cannot be listed gives none.
std::vector<std::string> installedApps(const std::string& folder);
// "a is installed on this machine", "a, b and c are installed on this machine", or "".
std::string installedLine(const std::vector<std::string>& names);

}  // namespace pelmor::cli
