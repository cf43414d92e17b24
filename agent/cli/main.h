// The command line `pelmor`: the command table, its dispatch, help and the listing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"

namespace pelmor::cli {

// Runs the verb the first word names with the words after it; returns the exit code (0 done,
// 1 the work failed or the agent could not be reached, 2 wrong words or options).
int Main(const base::Context& ctx, const std::vector<std::string>& words, std::ostream& out,
         std::ostream& err);

// Help on one command, or the listing.
int runHelp(const base::Context& ctx, const std::vector<std::string>& words, std::ostream& out,
            std::ostream& err);

// The listing of the commands.
void usage(std::ostream& out);

}  // namespace pelmor::cli
