/*
 * Turns bytes into base32 digits and back, one quantum at a time: 5 bytes are 40 bits, which make
 * 8 digits of 5 bits. Encode pads a short last group with zero bits and writes only the digits
 * that carry input. Decode collects up to 8 digit values, settles how the quantum ended, then
 * packs them and keeps only the complete bytes.
 */
#include "base/crypto/base32.h"

#include <fmt/format.h>

#include <array>

namespace pelmor::crypto {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t kInvalid = 0xff;

// 'A' to 'Z' give 0 to 25 and '2' to '7' give 26 to 31, the positions in kAlphabet. Lower case is
// not folded, so it is invalid.
uint8_t DigitValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return kInvalid;
}

base::Error Corrupt(size_t offset) {
  return base::Errorf("illegal base32 data at input byte {}", offset);
}

}  // namespace

std::string Base32Encoding::Encode(std::string_view bytes) const {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t i = 0; i < bytes.size(); i += 5) {
    size_t n = std::min<size_t>(5, bytes.size() - i);
    uint64_t block = 0;
    for (size_t k = 0; k < 5; ++k) {
      block = block << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    }
    // Digits that carry input bits: ceil(8n / 5).
    size_t digits = (n * 8 + 4) / 5;
    // Takes 5 bits at a time from the top of the 40-bit block. "f" is 01100110, so n = 1 gives 2
    // digits: 01100 is 12, 'M', and 11000 is 24, 'Y'.
    for (size_t k = 0; k < digits; ++k) out += kAlphabet[block >> (35 - 5 * k) & 0x1f];
    if (padded_) out.append(8 - digits, '=');
  }
  return out;
}

// Go's decode loop, quirks included (data after a padded final quantum is ignored), run over
// the text with its line ends removed.
base::Result<std::string> Base32Encoding::Decode(std::string_view text) const {
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') src += c;
  }
  const size_t olen = src.size();
  std::string out;
  out.reserve(olen / 8 * 5 + 5);
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    std::array<uint8_t, 8> dbuf{};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      if (pos == olen) {
        // Names the start of the unfinished quantum: "MZXW6YTBOI" has 10 characters and stops at j
        // = 2, so byte 8.
        if (padded_) return base::Fail(Corrupt(olen - j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[pos++];
      size_t left = olen - pos;
      // An '=' that fails this test falls through to DigitValue and is refused as an illegal
      // digit.
      if (padded_ && in == '=' && j >= 2 && left < 8) {
        // Too few characters remain to fill the quantum: "MY=====" has j = 2 and left = 4, and 6
        // is below 7.
        if (left + j < 8 - 1) return base::Fail(Corrupt(olen));
        for (size_t k = 0; k < 8 - 1 - j; ++k) {
          if (left > k && src[pos + k] != '=') return base::Fail(Corrupt(pos + k - 1));
        }
        dlen = j;
        end = true;
        // 1, 3 and 6 digits cannot end a quantum (RFC 4648, section 6).
        if (dlen == 1 || dlen == 3 || dlen == 6) return base::Fail(Corrupt(pos - 1));
        break;
      }
      dbuf[j] = DigitValue(static_cast<unsigned char>(in));
      if (dbuf[j] == kInvalid) return base::Fail(Corrupt(pos - 1));
      ++j;
    }
    // Digits that were not read are zero here, and the casts drop bits that belong to the
    // neighbouring byte.
    std::array<uint8_t, 5> bytes{};
    bytes[4] = static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]);
    bytes[3] = static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3);
    bytes[2] = static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1);
    bytes[1] = static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4);
    bytes[0] = static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2);
    size_t produced = 0;
    switch (dlen) {
      case 8:
        produced = 5;
        break;
      case 7:
        produced = 4;
        break;
      case 5:
        produced = 3;
        break;
      case 4:
        produced = 2;
        break;
      case 2:
        produced = 1;
        break;
      default:
        produced = 0;
        break;  // Go writes nothing for 1, 3 or 6 trailing digits
    }
    out.append(reinterpret_cast<const char*>(bytes.data()), produced);
  }
  return out;
}

}  // namespace pelmor::crypto
