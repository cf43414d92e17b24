// The log surfaces `logs` reads: the agent's own log, QEMU's, and the VM's serial console.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::cli {

// Which surfaces: "host" (the agent's and QEMU's logs), "guest" (the console) or "both".
enum class Choice { kHost, kGuest, kBoth };

struct surface {
  std::string name = {};   // "host", "qemu" or "guest"
  std::string where = {};  // where it was read from
  // The files' contents as read, which `lines` point into: a surface is read whole and cut
  // afterwards, so its lines are views rather than copies.
  std::vector<std::shared_ptr<const std::string>> texts = {};
  std::vector<std::string_view> lines = {};
  std::optional<base::Error> err = {};
};

// A file of the log folder (state().log_dir), named with this system's separator: the logs
// are only files on both systems, read without the agent (log_files_linux.cc,
// log_files_windows.cc).
std::string logFile(std::string_view name);

// The lines of `text` (trailing line feeds removed, then split at line feeds; "" gives none)
// that contain `filter`, all of them when it is empty, appended to `lines` in order. Carriage
// returns stay part of their line. The text is searched for the filter, not line by line, so a
// filter that matches few lines costs little more than one scan.
void matchingLines(std::string_view text, std::string_view filter,
                   std::vector<std::string_view>& lines);
// The value of `key` in the env file at `path`: the first line that sets it wins; a line over
// 64 KiB ends the reading as if the key were absent.
std::optional<std::string> configValue(const std::string& path, std::string_view key);
// The console capture: `console_flag`, else config.env's GUEST_SERIAL, else the default file.
base::Result<std::string> consolePath(const std::string& console_flag);

std::vector<surface> collect(Choice choice, std::string_view since, std::string_view filter,
                             const std::string& console_flag);
int render(std::ostream& out, std::ostream& err, const std::vector<surface>& surfaces,
           int64_t count, std::string_view empty);

// How often a followed file is looked at.
inline constexpr base::Duration kFollowTick = std::chrono::milliseconds(500);

// Streams the new lines of the chosen surfaces until `ctx` ends.
int follow(const base::Context& ctx, Choice choice, std::string_view filter,
           const std::string& console_flag, std::ostream& out, std::ostream& err,
           base::Duration tick = kFollowTick);

}  // namespace pelmor::cli
