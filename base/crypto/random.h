// Random bytes from the kernel's CSPRNG, for keys, tokens and nonces.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace pelmor::crypto {

// `count` bytes from getrandom(2) (Windows: BCryptGenRandom); blocks only until the kernel's pool
// is first initialised.
base::Result<std::string> RandomBytes(size_t count);

}  // namespace pelmor::crypto
