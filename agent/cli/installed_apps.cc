/*
 * Reads the `.json` manifests lying directly in a folder into a sorted list of names, which
 * `installedLine` turns into one sentence.
 */
#include "agent/cli/installed_apps.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/read_file.h"
#include "base/strings.h"
#include "shared/manifest/manifest.h"

namespace pelmor::cli {

std::vector<std::string> installedApps(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const std::filesystem::directory_entry& entry : it) {
    std::error_code kind_ec;
    // If the kind cannot be told, the entry goes on and the read below decides.
    if (entry.is_directory(kind_ec)) continue;
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".json")) continue;
    base::Result<std::string> bytes = base::ReadFile(entry.path().string());
    // An unreadable file is left out, unlike one that reads but does not parse.
    if (!bytes) continue;
    // "mealie.json" falls back to "mealie".
    std::string name = file.substr(0, file.size() - 5);
    if (base::Result<manifest::Parsed> parsed = manifest::Parse(*bytes);
        parsed && !parsed->manifest.name.empty()) {
      name = parsed->manifest.name;
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string installedLine(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0] + " is installed on this machine";
  // For a, b and c the head joins to "a, b", and the last name follows "and".
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return base::Join(head, ", ") + " and " + names.back() + " are installed on this machine";
}

}  // namespace pelmor::cli
