/*
 * Scans kSections in order for an exact match on path or name.
 */
#include "dashboard/sections.h"

namespace pelmor::dashboard {

const Section* FindSection(std::string_view path) {
  for (const Section& section : kSections) {
    if (section.path == path) return &section;
  }
  return nullptr;
}

std::string_view SectionTitle(std::string_view name) {
  for (const Section& section : kSections) {
    if (section.name == name) return section.title;
  }
  // Callers cannot tell this from the empty title of "home".
  return {};
}

}  // namespace pelmor::dashboard
