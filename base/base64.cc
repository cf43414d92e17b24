/*
 * Turns bytes into base64 text and back, using the alphabet and value table its object was built
 * with. Encode and Decode size a string with EncodedLen or DecodedLen and leave the work to
 * EncodeInto and DecodeInto, which rely on dst having that size. Decoding stops at the first fault
 * and reports its input offset; on success Decode trims its string to the bytes really written.
 */
#include "base/base64.h"

namespace pelmor::base {
namespace {

Error Corrupt(std::size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void Base64Encoding::EncodeInto(std::span<char> dst, std::span<const std::uint8_t> bytes) const {
  // Locals, so that the stores through dst need not reload them.
  const char* const alphabet = alphabet_.data();
  const bool padded = padded_;
  char* out = dst.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    // "foo" is 0x666f6f; its 6-bit pieces 25, 38, 61 and 47 give "Zm9v".
    const unsigned v = unsigned{bytes[i]} << 16 | unsigned{bytes[i + 1]} << 8 | bytes[i + 2];
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 0x3f];
    out[2] = alphabet[(v >> 6) & 0x3f];
    out[3] = alphabet[v & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  // Nothing is left to encode or pad; going on would read past bytes.
  if (rest == 0) return;
  // One leftover byte fills two characters and two fill three, the missing low bits being zero, so
  // "f" gives "Zg", then "==" when padded.
  unsigned v = unsigned{bytes[i]} << 16;
  if (rest == 2) v |= unsigned{bytes[i + 1]} << 8;
  *out++ = alphabet[v >> 18];
  *out++ = alphabet[(v >> 12) & 0x3f];
  if (rest == 2) {
    *out++ = alphabet[(v >> 6) & 0x3f];
  } else if (padded) {
    *out++ = '=';
  }
  if (padded) *out = '=';
}

std::string Base64Encoding::Encode(std::string_view bytes) const {
  std::string out(EncodedLen(bytes.size()), '\0');
  EncodeInto(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return out;
}

// Whole groups of four alphabet bytes go the fast way; a group with anything else in it (a
// newline, padding, a bad byte, the end) goes one quantum the careful way, following Go's
// decodeQuantum so that every error names the same byte, and then the fast way resumes.
Result<std::size_t> Base64Encoding::DecodeInto(std::span<std::uint8_t> dst,
                                               std::string_view src) const {
  const std::uint8_t* const values = values_.data();
  const auto* const in = reinterpret_cast<const unsigned char*>(src.data());
  std::uint8_t* const out = dst.data();
  std::size_t si = 0, n = 0;
  while (si < src.size()) {
    for (; si + 4 <= src.size(); si += 4, n += 3) {
      const unsigned a = values[in[si]], b = values[in[si + 1]], c = values[in[si + 2]],
                     d = values[in[si + 3]];
      // Values in a 64-character alphabet stay below 0x40 and kInvalid is 0xff, so one test of the
      // top bit covers all four. si has not moved, so the careful loop rereads the group.
      if (((a | b | c | d) & 0x80) != 0) break;
      const unsigned v = a << 18 | b << 12 | c << 6 | d;
      out[n] = static_cast<std::uint8_t>(v >> 16);
      out[n + 1] = static_cast<std::uint8_t>(v >> 8);
      out[n + 2] = static_cast<std::uint8_t>(v);
    }
    std::array<unsigned, 4> buf{};
    std::size_t len = 4;
    bool trailing_garbage = false;
    for (std::size_t j = 0; j < buf.size(); ++j) {
      if (si == src.size()) {
        if (j == 0) return n;
        // si - j is where the quantum began if no newline fell inside it: padded "Zm9" gives 3 - 3
        // = 0.
        if (j == 1 || padded_) return Fail(Corrupt(si - j));
        len = j;
        break;
      }
      const char c = src[si++];
      if (const unsigned value = values[static_cast<unsigned char>(c)]; value != kInvalid) {
        buf[j] = value;
        continue;
      }
      if (IsNewline(c)) {
        // Undoes the loop's ++j, so a newline takes no slot; at j == 0 the unsigned wrap comes
        // back to 0.
        --j;
        continue;
      }
      if (!padded_ || c != '=') return Fail(Corrupt(si - 1));
      // Padding: the end of the data.
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {  // "==" expected; the first is consumed
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      trailing_garbage = si < src.size();
      len = j;
      break;
    }
    // Unfilled slots are still 0, so in a short quantum non-zero bits past the last full byte can
    // only come from its last character: 'h' (33) in "Zh" makes b1 0x10, which strict refuses.
    const unsigned v = buf[0] << 18 | buf[1] << 12 | buf[2] << 6 | buf[3];
    const auto b0 = static_cast<std::uint8_t>(v >> 16), b1 = static_cast<std::uint8_t>(v >> 8),
               b2 = static_cast<std::uint8_t>(v);
    switch (len) {
      case 4:
        out[n++] = b0;
        out[n++] = b1;
        out[n++] = b2;
        break;
      case 3:
        if (strict_ && b2 != 0) return Fail(Corrupt(si - 1));
        out[n++] = b0;
        out[n++] = b1;
        break;
      case 2:
        if (strict_ && (b1 != 0 || b2 != 0)) return Fail(Corrupt(si - 2));
        out[n++] = b0;
        break;
    }
    // Tested last, so a strict failure in the same quantum is reported first.
    if (trailing_garbage) return Fail(Corrupt(si));
  }
  return n;
}

Result<std::string> Base64Encoding::Decode(std::string_view text) const {
  std::string out(DecodedLen(text.size()), '\0');
  Result<std::size_t> n =
      DecodeInto({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, text);
  if (!n) return Fail(std::move(n.error()));
  out.resize(*n);
  return out;
}

}  // namespace pelmor::base
