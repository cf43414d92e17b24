// What a snapshot member says about Home Assistant's configuration: a handful of its files,
// read confined to the member so that no link, FIFO or device an app planted there can make the
// agent read without end, block, or read outside the member.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hass/executor.h"
#include "base/context.h"

namespace pelmor::hass {

namespace internal {
struct WatchedYAML {
  std::string_view file;
  std::string_view label;  // what a change to it is called
};
inline constexpr std::array<WatchedYAML, 4> kSignalYAML = {{
    {"configuration.yaml", "Changed configuration"},
    {"automations.yaml", "Changed automations"},
    {"scripts.yaml", "Changed scripts"},
    {"scenes.yaml", "Changed scenes"},
}};
}  // namespace internal

// Path relative to the configuration folder -> the file's bytes.
using Snapshot = std::map<std::string, std::string>;

// Larger files are treated as unreadable: a configuration file is never this big, and the agent
// reads these under the ring's lock.
inline constexpr size_t kMaxSignalBytes = 8 << 20;

// The signal files of the configuration folder `dir` (relative) of the member at `root`; a file
// that cannot be read (missing, a link, not a regular file, too big) is absent. Never fails.
Snapshot Signals(const base::Context& ctx, Executor& executor, const std::string& root,
                 const std::string& dir);

// The files Home Assistant set aside as corrupt, relative to the configuration folder.
std::vector<std::string> Corrupt(const base::Context& ctx, Executor& executor,
                                 const std::string& root, const std::string& dir);

}  // namespace pelmor::hass
