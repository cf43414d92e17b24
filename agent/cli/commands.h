// The command table: every verb of `pelmor` with its synopsis, group, help text and body.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace pelmor::cli {

using Run = int (*)(const base::Context&, const std::vector<std::string>&, std::ostream&,
                    std::ostream&);

struct command {
  std::string_view name;
  std::string_view args;
  std::string_view synopsis;
  std::string_view group;  // "Everyday", "Repair and maintenance" or "unlisted"
  std::string_view detail;
  Run run;                         // null for the rows whose verb the program's entry handles
  std::vector<std::string> probe;  // the words with which help makes the verb print its options
  bool needs_node = true;          // it reads the node's data folder or talks to its agent
};

inline constexpr std::string_view kEveryday = "Everyday";
inline constexpr std::string_view kRepair = "Repair and maintenance";
inline constexpr std::string_view kUnlisted = "unlisted";

std::span<const command> commands();

}  // namespace pelmor::cli
