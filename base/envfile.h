// The one reader of env files: lines of KEY=VALUE.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelmor::base {

// Which setting counts when a key appears more than once; each caller names the one it needs.
enum class DuplicateKeys { kFirstWins, kLastWins };

struct EnvFile {
  // Each key once, at the place it first appears, with the value that counts.
  std::vector<std::pair<std::string, std::string>> entries;
  std::map<std::string, std::string, std::less<>> values;

  std::optional<std::string> Get(std::string_view key) const;
};

// The grammar: one KEY=VALUE a line, split at the first "="; spaces around the line and around
// the "=" are trimmed; the value is taken as it stands (no quoting, no expansion, no inline
// comments). Blank lines, lines starting with "#", lines without "=" and lines with an empty key
// are skipped. With `max_line`, a line longer than that many bytes ends the reading there, as a
// line scanner's buffer limit does; 0 reads every line.
EnvFile ParseEnv(std::string_view text, DuplicateKeys duplicates, size_t max_line = 0);

// ParseEnv of a file's contents; a missing file gives an error that answers IsNotExist().
Result<EnvFile> ReadEnvFile(const std::string& path, DuplicateKeys duplicates, size_t max_line = 0);

}  // namespace pelmor::base
