// The host's own zone on Windows, where the registry names it by a Windows name ("W. Europe
// Standard Time") that the ICU library Windows carries maps to an IANA name. Windows only.
#pragma once

#include <string>
#include <string_view>

#include "base/registry/registry.h"

namespace pelmor::tz::internal {

// The IANA name of a Windows zone name through icu.dll's ucal_getTimeZoneIDForWindowsID with
// ICU's default region; "" for an empty or unknown name, or a Windows without that function.
std::string ianaZone(std::string_view windows_name);

// ianaZone of the TimeZoneKeyName that `reader` holds; "" when it cannot be read.
std::string hostZoneName(registry::Registry& reader);

}  // namespace pelmor::tz::internal
