#include "agent/cli/logs.h"
#include "agent/cli/state.h"

namespace pelmor::cli {

// C:\ProgramData\pelmor\log\NAME, as the services and QEMU name their logs.
std::string logFile(std::string_view name) { return state().log_dir + "\\" + std::string(name); }

}  // namespace pelmor::cli
