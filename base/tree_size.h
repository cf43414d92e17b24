// How many bytes the files below a folder hold.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pelmor::base {

// The sizes of the regular files below `root`, links not followed (a link's target is counted
// where it lies, or not at all when it lies outside); entries that cannot be read are passed
// over, so a folder being changed meanwhile gives an estimate rather than an error.
uint64_t TreeSize(const std::filesystem::path& root);

}  // namespace pelmor::base
