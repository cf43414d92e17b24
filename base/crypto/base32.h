// Base32 of RFC 4648 with the standard alphabet, as Go's encoding/base32.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::crypto {

// With or without "=" padding. Decoding skips '\r' and '\n' and fails with Go's
// "illegal base32 data at input byte N" (N counted in the input without its line ends).
class Base32Encoding {
 public:
  explicit constexpr Base32Encoding(bool padded) : padded_(padded) {}

  std::string Encode(std::string_view bytes) const;
  base::Result<std::string> Decode(std::string_view text) const;

 private:
  bool padded_;
};

// base32.StdEncoding and StdEncoding.WithPadding(NoPadding).
inline constexpr Base32Encoding kBase32Std{true};
inline constexpr Base32Encoding kBase32RawStd{false};

}  // namespace pelmor::crypto
