// Base64 of RFC 4648, encoding and decoding exactly as Go's encoding/base64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::base {

// One of Go's four encodings, optionally strict. Decoding skips '\r' and '\n' anywhere and fails
// with Go's "illegal base64 data at input byte N" (N counted in the input as given).
class Base64Encoding {
 public:
  constexpr Base64Encoding(std::string_view alphabet, bool padded, bool strict = false)
      : alphabet_(alphabet), padded_(padded), strict_(strict) {
    values_.fill(kInvalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      values_[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
  }

  std::string Encode(std::string_view bytes) const;
  Result<std::string> Decode(std::string_view text) const;

  // Go's EncodedLen and DecodedLen: the text for n bytes, and the room decoding n characters needs.
  constexpr std::size_t EncodedLen(std::size_t n) const {
    return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
  }
  constexpr std::size_t DecodedLen(std::size_t n) const { return padded_ ? n / 4 * 3 : n * 6 / 8; }

  // Go's Encode and Decode, for callers that own the buffer: dst holds at least EncodedLen or
  // DecodedLen of the input's size. Decoding returns the number of bytes written.
  void EncodeInto(std::span<char> dst, std::span<const std::uint8_t> bytes) const;
  Result<std::size_t> DecodeInto(std::span<std::uint8_t> dst, std::string_view text) const;

  // The same encoding refusing non-zero bits after the last full byte (Go's Strict()).
  constexpr Base64Encoding Strict() const { return Base64Encoding(alphabet_, padded_, true); }

 private:
  static constexpr std::uint8_t kInvalid = 0xff;

  std::string_view alphabet_;
  bool padded_;
  bool strict_;
  std::array<std::uint8_t, 256> values_{};  // each byte's value in the alphabet, or kInvalid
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

}  // namespace pelmor::base
