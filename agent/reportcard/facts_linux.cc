/*
 * Pure parsing and arithmetic behind the Linux reader's answers, plus one walk over the file
 * system. The parsers take text already read, so they need no real machine; only nearestExisting
 * touches the disk.
 */
#include <sys/stat.h>

#include "agent/reportcard/linux_facts.h"
#include "base/strings.h"

namespace pelmor::reportcard::internal {

std::set<std::string> cpuFlags(std::string_view cpuinfo) {
  std::set<std::string> flags;
  for (const std::string& line : base::SplitLines(cpuinfo)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = base::TrimSpace(std::string_view(line).substr(0, colon));
    // x86 kernels write "flags" and ARM ones "Features"; repeated lines, one per processor, merge
    // in the set.
    if (key != "flags" && key != "Features") continue;
    for (std::string& word : base::Fields(line.substr(colon + 1))) flags.insert(std::move(word));
  }
  return flags;
}

bool resolvesLocal(std::string_view nsswitch) {
  for (const std::string& raw : base::SplitLines(nsswitch)) {
    std::string_view line = raw;
    // With no '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || base::TrimSpace(line.substr(0, colon)) != "hosts") {
      continue;
    }
    for (const std::string& word : base::Fields(line.substr(colon + 1))) {
      if (word.starts_with("mdns") || word == "resolve") return true;
    }
    // The first hosts line settles the answer; later ones are not read.
    return false;
  }
  return false;
}

int64_t freeMB(uint64_t blocks, uint64_t block_size) {
  // blocks * block_size >> 20 without overflowing: the whole MiB of blocks apart from the rest.
  const uint64_t mb = (blocks >> 20) * block_size + (((blocks & 0xfffff) * block_size) >> 20);
  // Zero means unreadable to the callers, so a full volume reports 1.
  return mb == 0 ? 1 : static_cast<int64_t>(mb);
}

// With only /a present, "/a/b/c" is cut to "/a/b" and then "/a". A relative path without a slash
// left ends at ".", an empty one at "/".
std::string nearestExisting(const std::string& path) {
  std::string at = path;
  struct stat st {};
  while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) return ".";
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  return at.empty() ? "/" : at;
}

}  // namespace pelmor::reportcard::internal
