/*
 * Returns the first output line that trimming leaves non-empty; "Error: " is removed after the
 * trim, so an indented one is recognised too.
 */
#include "agent/nic/first_line.h"

#include "base/strings.h"

namespace pelmor::nic {

std::string firstLine(std::string_view output, const base::Error& failure) {
  for (const std::string& line : base::Split(output, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with("Error: ")) trimmed.remove_prefix(7);
    return std::string(trimmed);
  }
  return failure.message();
}

}  // namespace pelmor::nic
