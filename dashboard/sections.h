// The section pages: each path's template and title. Later sections fill in their own
// templates; a section whose template the set does not hold is not served yet.
#pragma once

#include <string_view>

namespace pelmor::dashboard {

struct Section {
  std::string_view path;
  std::string_view name;  // the template
  std::string_view title;
};

inline constexpr Section kSections[] = {
    {"/", "home", ""},
    {"/apps", "apps", "Apps"},
    {"/backup", "backup", "Backup"},
    {"/secure", "address", "Secure access"},
    {"/devices", "devices", "Trusted devices"},
    {"/activity", "activity", "Activity"},
};

// The section of `path`, or nullptr.
const Section* FindSection(std::string_view path);

// The title of the section whose template is `name`; "" when none is.
std::string_view SectionTitle(std::string_view name);

}  // namespace pelmor::dashboard
