/*
 * Joins the state's log folder and a file name with "/".
 */
#include "agent/cli/logs.h"
#include "agent/cli/state.h"

namespace pelmor::cli {

std::string logFile(std::string_view name) { return state().log_dir + "/" + std::string(name); }

}  // namespace pelmor::cli
