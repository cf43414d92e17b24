// Decimal integers as Go's strconv reads them: the one parser of whole-number texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmor::base {

// Go's strconv.ParseInt(text, 10, 64) (and Atoi): an optional sign and decimal digits, nothing
// else; nullopt when the text is not that or the value lies outside int64.
std::optional<int64_t> ParseInt64(std::string_view text);

// Go's strconv.ParseUint(text, 10, 64): decimal digits only, no sign; nullopt past uint64.
std::optional<uint64_t> ParseUint64(std::string_view text);

}  // namespace pelmor::base
