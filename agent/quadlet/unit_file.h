// Quadlet files read as systemd reads unit files: groups of KEY=value lines, comments and
// continued lines; and the words of a value, split and quoted as systemd's command lines are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmor::quadlet::internal {

struct UnitLine {
  std::string key;
  std::string value;
};

struct UnitGroup {
  std::string name;
  std::vector<UnitLine> lines;  // in file order, repeats kept
};

struct UnitFile {
  std::vector<UnitGroup> groups;  // in file order; a group named twice is one group

  // The group, or null when the file has none of that name.
  const UnitGroup* Find(std::string_view name) const;
};

// The groups of `text`. Blank lines and lines starting with "#" or ";" are skipped; a line ending
// in "\" continues on the next (joined by a blank); keys and values are trimmed. A line that is
// neither a group header nor KEY=value, or a key before any group, is an error naming its line.
base::Result<UnitFile> ParseUnitFile(std::string_view text);

// The words of `value` as systemd splits an Environment= or command line: white space separates,
// double or single quotes group, and C escapes ("\\", "\"", "\n", "\x41", ...) are undone.
// Specifiers ("%%") and variables ("$$") are left for systemd. An open quote or an unknown escape
// is an error.
base::Result<std::vector<std::string>> SplitWords(std::string_view value);

// `word` written so that systemd's command line reads it back as exactly that word: as it stands
// when it needs nothing, else in double quotes with "\", '"' and control characters escaped.
// "%" and "$" are passed on untouched, so a doubled one in the input reaches the program once.
std::string QuoteWord(std::string_view word);

}  // namespace pelmor::quadlet::internal
