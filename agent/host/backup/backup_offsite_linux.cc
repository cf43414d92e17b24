/*
 * Linux builds answer with the unsupported probe, whatever the folder.
 */
#include "agent/host/backup/backup_offsite.h"

namespace pelmor::host {

OffsiteProbe ThisMachineOffsiteProbe() { return unsupportedOffsiteProbe(); }

}  // namespace pelmor::host
