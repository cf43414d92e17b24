/*
 * Copies argv's argc entries, leaving out the closing null pointer.
 */
#include "base/program_args.h"

namespace pelmor::base {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace pelmor::base
