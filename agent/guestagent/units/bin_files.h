// The files of the program push, written and renamed directly (not through the executor): the
// staged and committed programs, their release ids and the launcher's markers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/units/bin_push.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

std::string binPath(const BinDirs& dirs, std::string_view file);
std::string runPath(const BinDirs& dirs, std::string_view file);

// The folder with mode 0755 when missing.
base::Status makeDir(const std::string& path);
// Truncates (fresh) or appends to the file, created 0755, and writes `data`.
base::Status writeChunk(const std::string& path, std::string_view data, bool fresh);
// Mode 0755 and the bytes on disk.
base::Status makeExecutableAndSync(const std::string& path);
// Creates or truncates the file with mode 0644 and writes `data`.
base::Status writeSmall(const std::string& path, std::string_view data);
base::Status renameFile(const std::string& from, const std::string& to);
base::Status syncDir(const std::string& path);
// Success when something is at `path`; otherwise the system's error.
base::Status exists(const std::string& path);
// Removes the file; a missing one is no error, other errors are returned.
base::Status removeQuiet(const std::string& path);
// The file's trimmed content, or `fallback` when it cannot be read.
std::string readTrimmed(const std::string& path, std::string_view fallback);

// Removes every .next, .part and .update of the push set, then RELEASE.next; reports nothing.
void discardStaged(const BinDirs& dirs);
// The programs with a .next, in push-set order.
std::vector<std::string> stagedSet(const BinDirs& dirs);
// The launcher's word for what it started last; "unknown" when missing or empty.
std::string pickerRan(const BinDirs& dirs, std::string_view name);

}  // namespace pelmor::guestagent::internal
