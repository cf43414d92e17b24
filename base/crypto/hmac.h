// HMAC-SHA256 message authentication.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::crypto {

// The 32-byte HMAC-SHA256 of `message` under `key` (any key length, as RFC 2104).
std::string HmacSha256(std::string_view key, std::string_view message);

}  // namespace pelmor::crypto
