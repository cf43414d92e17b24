// Session tokens, join secrets and hop codes: 256 random bits as 64 lower-case hex characters,
// of which only the hash is ever written down.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::dashboard {

// 32 bytes of the kernel's random source in lower-case hex. Fails as "mint a token: ...".
base::Result<std::string> NewSecret();

// The lower-case hex SHA-256 of the token's text (its 64 characters, not the bytes they spell).
std::string HashToken(std::string_view token);

}  // namespace pelmor::dashboard
