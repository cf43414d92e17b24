/*
 * Converts between bytes and base64 digits in quanta of 3 bytes, or 24 bits, to 4 digits. The
 * alphabet, padding and strictness come from the encoding object, so one pair of methods serves
 * all its variants. Decode gathers a quantum while stepping over line ends, settles how it ended,
 * and only then turns it into bytes; a failure anywhere discards what was decoded before.
 */
#include "base/crypto/base64.h"

#include <fmt/format.h>

#include <array>

namespace pelmor::crypto {
namespace {

constexpr uint8_t kInvalid = 0xff;

// Inverts the alphabet into a table indexed by byte. Digit values stay below 64, so kInvalid
// cannot be mistaken for one.
std::array<uint8_t, 256> DecodeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> map;
  map.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

base::Error Corrupt(size_t offset) {
  return base::Errorf("illegal base64 data at input byte {}", offset);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encoding::Encode(std::string_view bytes) const {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet_[v >> 18 & 0x3f];
    out += alphabet_[v >> 12 & 0x3f];
    out += alphabet_[v >> 6 & 0x3f];
    out += alphabet_[v & 0x3f];
  }
  size_t left = bytes.size() - i;
  if (left == 0) return out;
  // One or two bytes are left, and the missing ones count as zero. "f" gives v = 0x660000, whose
  // top digits are 25, 'Z', and 32, 'g', so the padded result is "Zg==".
  uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
  if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
  out += alphabet_[v >> 18 & 0x3f];
  out += alphabet_[v >> 12 & 0x3f];
  if (left == 2) {
    out += alphabet_[v >> 6 & 0x3f];
    if (padded_) out += '=';
  } else if (padded_) {
    out += "==";
  }
  return out;
}

// One quantum at a time, following Go's decodeQuantum so that every error names the same byte.
base::Result<std::string> Base64Encoding::Decode(std::string_view src) const {
  const std::array<uint8_t, 256> map = DecodeMap(alphabet_);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    std::array<uint8_t, 4> dbuf{};
    size_t dlen = 4;
    bool trailing_garbage = false;
    for (size_t j = 0; j < dbuf.size(); ++j) {
      if (si == src.size()) {
        // The input ended between quanta, perhaps after trailing line ends: success.
        if (j == 0) return out;
        // A single digit holds 6 bits, less than a byte, so even raw input cannot end there.
        if (j == 1 || padded_) return base::Fail(Corrupt(si - j));
        dlen = j;
        break;
      }
      char in = src[si++];
      uint8_t value = map[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        dbuf[j] = value;
        continue;
      }
      if (IsNewline(in)) {
        // Undoes the loop's ++j so that a line end uses up no slot. At j = 0 the unsigned value
        // wraps round and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded_ || in != '=') return base::Fail(Corrupt(si - 1));
      // Padding: the end of the data.
      if (j < 2) return base::Fail(Corrupt(si - 1));
      if (j == 2) {  // "==" expected; the first is consumed
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return base::Fail(Corrupt(src.size()));
        if (src[si] != '=') return base::Fail(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Only noted here; the failure comes after the strict check, which therefore reports first.
      trailing_garbage = si < src.size();
      dlen = j;
      break;
    }
    uint32_t v = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                 uint32_t{dbuf[3]};
    auto b0 = static_cast<uint8_t>(v >> 16), b1 = static_cast<uint8_t>(v >> 8),
         b2 = static_cast<uint8_t>(v);
    switch (dlen) {
      case 4:
        out += static_cast<char>(b0);
        out += static_cast<char>(b1);
        out += static_cast<char>(b2);
        break;
      case 3:
        if (strict_ && b2 != 0) return base::Fail(Corrupt(si - 1));
        out += static_cast<char>(b0);
        out += static_cast<char>(b1);
        break;
      case 2:
        // Two digits carry 12 bits, of which the last 4 land in b1. "Zh==" leaves b1 = 0x10:
        // strict decoding refuses it, otherwise it gives "f" as "Zg==" does.
        if (strict_ && (b1 != 0 || b2 != 0)) return base::Fail(Corrupt(si - 2));
        out += static_cast<char>(b0);
        break;
    }
    if (trailing_garbage) return base::Fail(Corrupt(si));
  }
  return out;
}

}  // namespace pelmor::crypto
