// Making a folder with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace pelmor::base {

// As Go's os.MkdirAll, but each folder this call makes gets exactly `mode`, whatever the umask;
// folders that were there keep theirs. A folder made meanwhile by someone else is fine. Errors
// read "mkdir PATH: ..." (ENOTDIR when a file is in the way) or "chmod PATH: ...".
Status MkdirAll(const std::string& path, mode_t mode);

// One new folder, as mkdir(2): "mkdir PATH: file exists" (EEXIST) when anything is at `path`. The
// folder gets `mode` less the umask on Linux; on Windows it takes the access its parent passes on.
Status Mkdir(const std::string& path, mode_t mode);

}  // namespace pelmor::base
