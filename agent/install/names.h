// The names a release channel uses in its paths: chains, platforms, targets and release ids.
#pragma once

#include <string_view>

namespace pelmor::install {

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not beginning with ".": a name that
// can stand as one path segment on the channel and on disk.
bool validSegment(std::string_view name);

// "stable", "latest" or "dev": names that follow a release rather than name one.
bool isChannelPointer(std::string_view name);

}  // namespace pelmor::install
