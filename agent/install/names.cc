/*
 * Checks names by plain ASCII ranges, whatever the locale, before they become path segments; a
 * slash is outside the set, so no name can span two segments.
 */
#include "agent/install/names.h"

namespace pelmor::install {

bool validSegment(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isChannelPointer(std::string_view name) {
  return name == "stable" || name == "latest" || name == "dev";
}

}  // namespace pelmor::install
