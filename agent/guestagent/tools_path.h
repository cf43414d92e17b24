// The guest image's storage tools directory on the command search path. Changing PATH while
// other threads look commands up is undefined behaviour, so main puts the directory there once,
// before any thread starts, in the daemon and in every one-shot; nothing changes PATH later.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::guestagent {

inline constexpr char kDefaultToolsBin[] = "/etc/pelmor/tools/bin";

// The PATH to set so that the tools directory (`tools_bin`, the default when unset or empty)
// comes first, or nullopt when `path` already holds the directory's text anywhere, even inside
// a longer entry.
std::optional<std::string> PathWithTools(std::optional<std::string_view> path,
                                         std::optional<std::string_view> tools_bin);

}  // namespace pelmor::guestagent
