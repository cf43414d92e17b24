/*
 * Builds and takes apart paths purely as text, for one of two layouts fixed by the root and
 * separator that the factories pass in. The path methods go by that stored separator and not by
 * the platform, so either layout can be handled on either system; the build target matters only
 * where the machine's own layout is picked.
 */
#include "agent/host/core/data_folder.h"

#include <cctype>
#include <cstdlib>

namespace pelmor::host {

namespace {

constexpr std::string_view kWindowsRoot = "C:\\ProgramData\\pelmor";
constexpr std::string_view kLinuxRoot = "/var/lib/pelmor-host";

}  // namespace

DataFolder DataFolder::Windows() { return DataFolder(std::string(kWindowsRoot), '\\'); }

DataFolder DataFolder::Linux(std::string_view data_dir) {
  return DataFolder(std::string(data_dir.empty() ? kLinuxRoot : data_dir), '/');
}

DataFolder DataFolder::ThisMachine() {
#ifdef _WIN32
  return Windows();
#else
  const char* dir = std::getenv("PELMOR_DATA_DIR");
  // An unset variable and an empty one both end at the default root.
  return Linux(dir ? dir : "");
#endif
}

std::string DataFolder::Join(std::initializer_list<std::string_view> parts) const {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // A separator is added only where the text so far lacks one, and the next loop drops those the
    // part brings: "/a/" and "/b" give "/a/b". The first part keeps its leading separator.
    if (!out.empty() && !IsSeparator(out.back())) out.push_back(separator_);
    while (!out.empty() && !part.empty() && IsSeparator(part.front())) part.remove_prefix(1);
    out.append(part);
  }
  return out;
}

std::string DataFolder::Under(std::initializer_list<std::string_view> parts) const {
  std::string out = root_;
  for (std::string_view part : parts) out = Join({out, part});
  return out;
}

bool DataFolder::Absolute(std::string_view path) const {
  if (separator_ == '/') return path.starts_with('/');
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         IsSeparator(path[2]);
}

std::string DataFolder::Dir(std::string_view path) const {
  size_t volume = 0;
  // The search stops at a drive prefix, so "C:x" gives "C:." and "C:\x" gives "C:\".
  if (separator_ == '\\' && path.size() >= 2 && path[1] == ':') volume = 2;
  size_t last = path.size();
  while (last > volume && !IsSeparator(path[last - 1])) --last;
  std::string_view dir = path.substr(0, last);
  // Drop the separators before the last element, but keep a root.
  while (dir.size() > volume + 1 && IsSeparator(dir.back())) dir.remove_suffix(1);
  if (dir.size() == volume) return std::string(path.substr(0, volume)) + ".";
  return std::string(dir);
}

}  // namespace pelmor::host
