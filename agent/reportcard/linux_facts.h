// The Linux facts that are read from text files, parsed apart from the reading so the rules of
// each are tested on their own.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace pelmor::reportcard::internal {

// The words of the "flags" (x86) or "Features" (ARM) lines of /proc/cpuinfo.
std::set<std::string> cpuFlags(std::string_view cpuinfo);
// The hosts line of nsswitch.conf names an mDNS module (mdns, mdns4_minimal, ...) or resolve.
bool resolvesLocal(std::string_view nsswitch);
// Free MiB of `blocks` blocks of `block_size` bytes; a readable value under 1 MiB reads 1, since
// 0 stands for "unreadable" and a full disk must not pass for one.
int64_t freeMB(uint64_t blocks, uint64_t block_size);
// `path` itself when it exists, else its nearest existing parent ("/" at worst).
std::string nearestExisting(const std::string& path);

}  // namespace pelmor::reportcard::internal
