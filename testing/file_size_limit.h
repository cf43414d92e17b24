// A full disk, as far as one process's writes can tell: the file-size limit.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace pelmor::testing {

// Runs `write` with the process's file-size limit at `bytes`: writes past it fail with EFBIG
// (SIGXFSZ ignored meanwhile). The limit and the signal's handling are restored afterwards.
base::Status UnderFileSizeLimit(size_t bytes, const std::function<base::Status()>& write);

}  // namespace pelmor::testing
