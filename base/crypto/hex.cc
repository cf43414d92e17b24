#include "base/crypto/hex.h"

#include <fmt/format.h>

namespace pelmor::crypto {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.IsPrint restricted to the runes a single byte can name (U+0000 to U+00FF).
bool IsPrintLatin1(unsigned char c) { return (c >= 0x20 && c <= 0x7e) || (c >= 0xa1 && c != 0xad); }

// Go's InvalidByteError, which prints the byte as a rune with %#U.
base::Error InvalidByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if (IsPrintLatin1(c)) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // the rune in UTF-8
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return base::Error(std::move(text));
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    auto hi = static_cast<unsigned char>(text[i - 1]);
    auto lo = static_cast<unsigned char>(text[i]);
    int a = DigitValue(hi);
    int b = DigitValue(lo);
    if (a < 0) return base::Fail(InvalidByte(hi));
    if (b < 0) return base::Fail(InvalidByte(lo));
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    auto last = static_cast<unsigned char>(text[i - 1]);
    if (DigitValue(last) < 0) return base::Fail(InvalidByte(last));
    return base::Fail(base::Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace pelmor::crypto
