// Base64 of RFC 4648, encoding and decoding exactly as Go's encoding/base64.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::crypto {

// One of Go's four encodings, optionally strict. Decoding skips '\r' and '\n' anywhere and fails
// with Go's "illegal base64 data at input byte N" (N counted in the input as given).
class Base64Encoding {
 public:
  constexpr Base64Encoding(std::string_view alphabet, bool padded, bool strict = false)
      : alphabet_(alphabet), padded_(padded), strict_(strict) {}

  std::string Encode(std::string_view bytes) const;
  base::Result<std::string> Decode(std::string_view text) const;

  // The same encoding refusing non-zero bits after the last full byte (Go's Strict()).
  constexpr Base64Encoding Strict() const { return Base64Encoding(alphabet_, padded_, true); }

 private:
  std::string_view alphabet_;
  bool padded_;
  bool strict_;
};

inline constexpr std::string_view kBase64StdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64.StdEncoding, URLEncoding, RawStdEncoding and RawURLEncoding.
inline constexpr Base64Encoding kBase64Std{kBase64StdAlphabet, true};
inline constexpr Base64Encoding kBase64Url{kBase64UrlAlphabet, true};
inline constexpr Base64Encoding kBase64RawStd{kBase64StdAlphabet, false};
inline constexpr Base64Encoding kBase64RawUrl{kBase64UrlAlphabet, false};

}  // namespace pelmor::crypto
