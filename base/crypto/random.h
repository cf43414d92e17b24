// Random bytes from the kernel's CSPRNG, for keys, tokens and nonces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace pelmor::crypto {

// `count` bytes from getrandom(2) (Windows: BCryptGenRandom); blocks only until the kernel's pool
// is first initialised.
base::Result<std::string> RandomBytes(size_t count);

// 64 random bits for spreading and naming (a jitter, a temporary name), 0 when the source fails.
uint64_t RandomBits64();

}  // namespace pelmor::crypto
