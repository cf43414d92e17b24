// Lower-case hexadecimal, as Go's encoding/hex.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::crypto {

// Two lower-case digits per byte (hex.EncodeToString).
std::string HexEncode(std::string_view bytes);

// Either case accepted; errors read as Go's: "encoding/hex: invalid byte: U+0067 'g'" and
// "encoding/hex: odd length hex string" (an invalid digit is reported before an odd length).
base::Result<std::string> HexDecode(std::string_view text);

}  // namespace pelmor::crypto
