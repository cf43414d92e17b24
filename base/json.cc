// The JSON engine: Go's scanner (for its syntax error texts), string escaping, number formats,
// base64, compacting and indenting, and the record walker behind json.h.
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/json_stream.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace pelmor::base {
namespace json_internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Sixteen bytes at a time for the long runs of plain bytes in large strings, in GCC's vector
// types (SSE2 on x86-64, NEON on ARM). A block with any byte that is not plain is stepped through
// byte by byte, so the block tests need only be exact for the block as a whole.
using Block = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));  // a comparison's lanes: 0 or -1

Block LoadBlock(const char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// The index of the first byte of s from i on that stops a run: kStops marks those of a block,
// kStop says it of one byte. The two must agree.
template <auto kStops, auto kStop>
std::size_t PlainRun(std::string_view s, std::size_t i) {
  for (; i + sizeof(Block) <= s.size(); i += sizeof(Block)) {
    const Mask m = kStops(LoadBlock(s.data() + i));
    std::uint64_t lo, hi;
    std::memcpy(&lo, &m, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
    if constexpr (std::endian::native == std::endian::little) {
      // Lane k is byte k of the words.
      if (lo != 0) return i + static_cast<std::size_t>(std::countr_zero(lo) / 8);
      if (hi != 0) return i + 8 + static_cast<std::size_t>(std::countr_zero(hi) / 8);
    } else if ((lo | hi) != 0) {
      break;
    }
  }
  while (i < s.size() && !kStop(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Room for extra more bytes at the end of out, growing it geometrically as appends would.
void Reserve(std::string& out, std::size_t extra) {
  if (out.capacity() - out.size() < extra) {
    out.reserve(std::max(out.size() + extra, 2 * out.capacity()));
  }
}

// What ends the scanner's run inside a string: the quote, the backslash and control bytes.
Mask ScanStops(Block b) { return (b < 0x20) | (b == '"') | (b == '\\'); }
bool ScanStop(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The same and what compacting with HTML escapes rewrites: <, > and & and the lead byte of
// U+2028 and U+2029.
Mask CompactStops(Block b) {
  return ScanStops(b) | (b == '<') | (b == '>') | (b == '&') | (b == 0xE2);
}
bool CompactStop(unsigned char c) {
  return ScanStop(c) || c == '<' || c == '>' || c == '&' || c == 0xE2;
}

// What ends a run that needs no escape handling and no UTF-8 check when reading a literal the
// scanner accepted: the quote, the backslash and non-ASCII.
Mask LiteralStops(Block b) { return (b >= 0x80) | (b == '"') | (b == '\\'); }
bool LiteralStop(unsigned char c) { return c >= 0x80 || c == '"' || c == '\\'; }

// What the encoder cannot copy as it stands: controls, the quote, the backslash, <, > and &,
// and non-ASCII (which needs a UTF-8 check).
Mask EncodeStops(Block b) {
  return (b < 0x20) | (b >= 0x80) | (b == '"') | (b == '\\') | (b == '<') | (b == '>') | (b == '&');
}
bool EncodeStop(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// One rune of s from i on; an invalid or short sequence, an overlong form or a surrogate is one
// byte long, as Go's utf8.DecodeRune reads it.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

Rune DecodeRuneAt(std::string_view s, std::size_t i) {
  const DecodedRune d = DecodeRune(s.substr(i));
  return {d.rune, d.width, d.rune != kRuneError || d.width > 1};
}

// Go's quoteChar: a byte of the input named in a syntax error. Go turns the byte into a rune
// first, so 0xff reads as 'ÿ'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, c);
  const std::string quoted = Quote(utf8);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

}  // namespace

// Go's encoding/json scanner, state for state, so that syntax errors read as Go's.
class Scanner {
 public:
  enum Op {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,
    kObjectValue,
    kEndObject,
    kBeginArray,
    kArrayValue,
    kEndArray,
    kSkipSpace,
    kEnd,
    kError,
  };

  Op Step(unsigned char c) { return Dispatch(c); }

  // Passes over the bytes of s from i on for which Step would answer kContinue and stay in the
  // same state (the plain bytes of a string, the digits of a number) and returns the index of
  // the next byte to Step. With html, stops also at the bytes CompactInto rewrites.
  template <bool html = false>
  std::size_t Run(std::string_view s, std::size_t i) const {
    switch (state_) {
      case kInString:
        if constexpr (html) return PlainRun<CompactStops, CompactStop>(s, i);
        return PlainRun<ScanStops, ScanStop>(s, i);
      case k1:
      case kDot0:
      case kE0:
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i;
      default:
        return i;
    }
  }

  // The end of input, as Go's scanner.eof.
  Op Eof() {
    if (error_) return kError;
    if (end_top_) return kEnd;
    Dispatch(' ');
    if (end_top_) return kEnd;
    if (!error_) error_ = Error("unexpected end of JSON input");
    return kError;
  }

  // Ends the current value if that needs nothing more than a delimiter (Go's
  // stateEndValue(&scan, ' ') == scanEnd).
  bool EndsWithSpace() { return EndValue(' ') == kEnd; }

  const std::optional<Error>& error() const { return error_; }
  bool end_top() const { return end_top_; }

 private:
  enum State {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kErrorState,
  };
  enum Parse { kParseObjectKey, kParseObjectValue, kParseArrayValue };
  static constexpr std::size_t kMaxDepth = 10000;

  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Op Fail(unsigned char c, std::string_view context) {
    state_ = kErrorState;
    error_ = Error(fmt::format("invalid character {} {}", QuoteChar(c), context));
    return kError;
  }

  Op Push(unsigned char c, Parse p, Op success) {
    parse_.push_back(p);
    if (parse_.size() <= kMaxDepth) return success;
    return Fail(c, "exceeded max depth");
  }

  void Pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      state_ = kEndTop;
      end_top_ = true;
    } else {
      state_ = kEndValue;
    }
  }

  Op Literal(unsigned char c, unsigned char want, State next, std::string_view context) {
    if (c == want) {
      state_ = next;
      return kContinue;
    }
    return Fail(c, context);
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    switch (c) {
      case '{':
        state_ = kBeginStringOrEmpty;
        return Push(c, kParseObjectKey, kBeginObject);
      case '[':
        state_ = kBeginValueOrEmpty;
        return Push(c, kParseArrayValue, kBeginArray);
      case '"':
        state_ = kInString;
        return kBeginLiteral;
      case '-':
        state_ = kNeg;
        return kBeginLiteral;
      case '0':
        state_ = k0;
        return kBeginLiteral;
      case 't':
        state_ = kT;
        return kBeginLiteral;
      case 'f':
        state_ = kF;
        return kBeginLiteral;
      case 'n':
        state_ = kN;
        return kBeginLiteral;
    }
    if (c >= '1' && c <= '9') {
      state_ = k1;
      return kBeginLiteral;
    }
    return Fail(c, "looking for beginning of value");
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == '"') {
      state_ = kInString;
      return kBeginLiteral;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  Op EndTop(unsigned char c) {
    // Go complains about a non-space byte on the next call.
    if (!IsSpace(c)) Fail(c, "after top-level value");
    return kEnd;
  }

  Op EndValue(unsigned char c) {
    if (parse_.empty()) {
      state_ = kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      state_ = kEndValue;
      return kSkipSpace;
    }
    switch (parse_.back()) {
      case kParseObjectKey:
        if (c == ':') {
          parse_.back() = kParseObjectValue;
          state_ = kBeginValue;
          return kObjectKey;
        }
        return Fail(c, "after object key");
      case kParseObjectValue:
        if (c == ',') {
          parse_.back() = kParseObjectKey;
          state_ = kBeginString;
          return kObjectValue;
        }
        if (c == '}') {
          Pop();
          return kEndObject;
        }
        return Fail(c, "after object key:value pair");
      case kParseArrayValue:
        if (c == ',') {
          state_ = kBeginValue;
          return kArrayValue;
        }
        if (c == ']') {
          Pop();
          return kEndArray;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  Op Dispatch(unsigned char c) {
    switch (state_) {
      case kBeginValueOrEmpty:
        if (IsSpace(c)) return kSkipSpace;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case kBeginValue:
        return BeginValue(c);
      case kBeginStringOrEmpty:
        if (IsSpace(c)) return kSkipSpace;
        if (c == '}') {
          parse_.back() = kParseObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case kBeginString:
        return BeginString(c);
      case kEndValue:
        return EndValue(c);
      case kEndTop:
        return EndTop(c);
      case kInString:
        if (c == '"') {
          state_ = kEndValue;
          return kContinue;
        }
        if (c == '\\') {
          state_ = kInStringEsc;
          return kContinue;
        }
        if (c < 0x20) return Fail(c, "in string literal");
        return kContinue;
      case kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = kInString;
            return kContinue;
          case 'u':
            state_ = kInStringEscU;
            return kContinue;
        }
        return Fail(c, "in string escape code");
      case kInStringEscU:
      case kInStringEscU1:
      case kInStringEscU12:
      case kInStringEscU123:
        if (IsHex(c)) {
          state_ = state_ == kInStringEscU123 ? kInString : static_cast<State>(state_ + 1);
          return kContinue;
        }
        return Fail(c, "in \\u hexadecimal character escape");
      case kNeg:
        if (c == '0') {
          state_ = k0;
          return kContinue;
        }
        if (c >= '1' && c <= '9') {
          state_ = k1;
          return kContinue;
        }
        return Fail(c, "in numeric literal");
      case k1:
        if (c >= '0' && c <= '9') return kContinue;
        [[fallthrough]];
      case k0:
        if (c == '.') {
          state_ = kDot;
          return kContinue;
        }
        if (c == 'e' || c == 'E') {
          state_ = kE;
          return kContinue;
        }
        return EndValue(c);
      case kDot:
        if (c >= '0' && c <= '9') {
          state_ = kDot0;
          return kContinue;
        }
        return Fail(c, "after decimal point in numeric literal");
      case kDot0:
        if (c >= '0' && c <= '9') return kContinue;
        if (c == 'e' || c == 'E') {
          state_ = kE;
          return kContinue;
        }
        return EndValue(c);
      case kE:
        if (c == '+' || c == '-') {
          state_ = kESign;
          return kContinue;
        }
        [[fallthrough]];
      case kESign:
        if (c >= '0' && c <= '9') {
          state_ = kE0;
          return kContinue;
        }
        return Fail(c, "in exponent of numeric literal");
      case kE0:
        if (c >= '0' && c <= '9') return kContinue;
        return EndValue(c);
      case kT:
        return Literal(c, 'r', kTr, "in literal true (expecting 'r')");
      case kTr:
        return Literal(c, 'u', kTru, "in literal true (expecting 'u')");
      case kTru:
        return Literal(c, 'e', kEndValue, "in literal true (expecting 'e')");
      case kF:
        return Literal(c, 'a', kFa, "in literal false (expecting 'a')");
      case kFa:
        return Literal(c, 'l', kFal, "in literal false (expecting 'l')");
      case kFal:
        return Literal(c, 's', kFals, "in literal false (expecting 's')");
      case kFals:
        return Literal(c, 'e', kEndValue, "in literal false (expecting 'e')");
      case kN:
        return Literal(c, 'u', kNu, "in literal null (expecting 'u')");
      case kNu:
        return Literal(c, 'l', kNul, "in literal null (expecting 'l')");
      case kNul:
        return Literal(c, 'l', kEndValue, "in literal null (expecting 'l')");
      case kErrorState:
        return kError;
    }
    return kError;
  }

  State state_ = kBeginValue;
  std::vector<Parse> parse_;
  std::optional<Error> error_;
  bool end_top_ = false;
};

namespace {

// Go's checkValid: the whole input is one value, or the scanner's error.
Status CheckValid(std::string_view text) {
  Scanner scan;
  for (std::size_t i = scan.Run(text, 0); i < text.size(); i = scan.Run(text, i + 1)) {
    if (scan.Step(static_cast<unsigned char>(text[i])) == Scanner::kError) {
      return Fail(*scan.error());
    }
  }
  if (scan.Eof() == Scanner::kError) return Fail(*scan.error());
  return {};
}

// Go's Decoder.readValue: the length of the first value of the input.
Result<std::size_t> FirstValueLength(std::string_view text) {
  JsonValueEnd end;
  Result<std::optional<std::size_t>> n = end.Feed(text);
  if (!n) return Fail(std::move(n.error()));
  if (*n) return **n;
  return end.Finish();
}

// Go's compact with HTML escaping, which json.Marshal applies to a RawMessage.
Status CompactInto(std::string& dst, std::string_view src) {
  const std::size_t orig = dst.size();
  Reserve(dst, src.size());
  Scanner scan;
  std::size_t start = 0;
  for (std::size_t i = scan.Run<true>(src, 0); i < src.size(); i = scan.Run<true>(src, i + 1)) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '<' || c == '>' || c == '&') {
      dst.append(src.substr(start, i - start));
      dst += "\\u00";
      dst += kHex[c >> 4];
      dst += kHex[c & 0xF];
      start = i + 1;
    }
    if (c == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
      dst.append(src.substr(start, i - start));
      dst += "\\u202";
      dst += kHex[static_cast<unsigned char>(src[i + 2]) & 0xF];
      start = i + 3;
    }
    const Scanner::Op v = scan.Step(c);
    if (v >= Scanner::kSkipSpace) {
      if (v == Scanner::kError) break;
      if (start < i) dst.append(src.substr(start, i - start));
      start = i + 1;
    }
  }
  if (scan.Eof() == Scanner::kError) {
    dst.resize(orig);
    return Fail(*scan.error());
  }
  if (start < src.size()) dst.append(src.substr(start));
  return {};
}

// Go's json.Indent with prefix "" and indent "  ", over output of our own encoder.
std::string Indent(std::string_view src) {
  std::string dst;
  dst.reserve(src.size() * 2);
  Scanner scan;
  bool need_indent = false;
  std::size_t depth = 0;
  auto newline = [&] {
    dst += '\n';
    dst.append(depth * 2, ' ');
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (!need_indent) {
      // Plain string bytes and digits are copied as they stand.
      const std::size_t run = scan.Run(src, i);
      dst.append(src.substr(i, run - i));
      i = run;
      if (i == src.size()) break;
    }
    const char ch = src[i];
    const auto c = static_cast<unsigned char>(ch);
    const Scanner::Op v = scan.Step(c);
    if (v == Scanner::kSkipSpace) continue;
    if (v == Scanner::kError) break;
    if (need_indent && v != Scanner::kEndObject && v != Scanner::kEndArray) {
      need_indent = false;
      ++depth;
      newline();
    }
    if (v == Scanner::kContinue) {
      dst += ch;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // The newline waits, so that empty objects and arrays stay {} and [].
        need_indent = true;
        dst += ch;
        break;
      case ',':
        dst += ch;
        newline();
        break;
      case ':':
        dst += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        dst += ch;
        break;
      default:
        dst += ch;
    }
  }
  return dst;
}

// Go's []byte is StdEncoding; a failed decode reads as Go's ("illegal base64 data at input byte
// 4").
Result<Bytes> DecodeBase64(std::string_view src) {
  Bytes out(kBase64Std.DecodedLen(src.size()));
  Result<std::size_t> n = kBase64Std.DecodeInto(out, src);
  if (!n) return Fail(std::move(n.error()));
  out.resize(*n);
  return out;
}

// Go's unquote of a string literal the scanner accepted: invalid UTF-8 and lone surrogates
// become U+FFFD.
std::string Unquote(std::string_view lit) {
  std::string out;
  out.reserve(lit.size());
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 6 > lit.size() || lit[at] != '\\' || lit[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const char c = lit[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  };
  // The literal is quoted: work between the quotes.
  std::size_t i = 1;
  const std::size_t end = lit.size() - 1;
  const std::string_view body = lit.substr(0, end);
  while (i < end) {
    // A run of ASCII and valid UTF-8 up to the next escape is copied at once.
    const std::size_t start = i;
    for (;;) {
      i = PlainRun<LiteralStops, LiteralStop>(body, i);
      if (i == end || static_cast<unsigned char>(lit[i]) < 0x80) break;
      const Rune r = DecodeRuneAt(body, i);
      if (!r.valid) break;
      i += r.size;
    }
    out.append(lit.substr(start, i - start));
    if (i == end) break;
    const char c = lit[i];
    if (c == '\\') {
      const char e = lit[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = static_cast<char32_t>(hex4(i));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            const int r2 = hex4(i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendRune(out, r);
          continue;
        }
        default:
          out += e;  // '"', '\\', '/'
      }
      i += 2;
      continue;
    }
    // Invalid UTF-8: one byte at a time.
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
}

// The end (one past the closing quote) of the string literal at text[i], which the scanner has
// accepted, and whether its bytes are its value: ASCII and no escapes.
struct LiteralSpan {
  std::size_t end;
  bool plain;
};

LiteralSpan ScanLiteral(std::string_view text, std::size_t i) {
  bool plain = true;
  ++i;
  for (;;) {
    i = PlainRun<LiteralStops, LiteralStop>(text, i);
    const char c = text[i];
    if (c == '"') return {i + 1, plain};
    plain = false;
    i += c == '\\' ? 2 : 1;
  }
}

// Go's field matching for one ASCII field name: exact bytes except letters, which match either
// case; 'k' and 's' also match the Kelvin sign and the long s, as bytes.EqualFold folds them.
bool FoldEqual(std::string_view name, std::string_view key) {
  std::size_t j = 0;
  for (char n : name) {
    if (j == key.size()) return false;
    const char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n + 32) : n;
    const char k = key[j];
    if (lower >= 'a' && lower <= 'z') {
      if (k == lower || k == lower - 32) {
        ++j;
        continue;
      }
      if (lower == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {
        j += 3;
        continue;
      }
      if (lower == 's' && key.substr(j, 2) == "\xC5\xBF") {
        j += 2;
        continue;
      }
      return false;
    }
    if (k != n) return false;
    ++j;
  }
  return j == key.size();
}

template <typename F>
std::optional<double> ParseFloatAs(std::string_view text) {
  F value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way: Go reads an underflow as zero and refuses an overflow. The two lie
  // hundreds of powers of ten apart, so the power of the first significant digit tells them.
  long power = 0, exponent = 0;
  bool seen_digit = false, after_point = false;
  std::size_t i = text.front() == '-' ? 1 : 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      after_point = true;
    } else if (!seen_digit && text[i] == '0') {
      if (after_point) --power;
    } else {
      if (!seen_digit && after_point) --power;
      if (seen_digit && !after_point) ++power;
      seen_digit = true;
    }
  }
  if (i < text.size()) {
    const bool negative = text[i + 1] == '-';
    for (i += (text[i + 1] == '-' || text[i + 1] == '+') ? 2 : 1; i < text.size(); ++i) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), 100000L);
    }
    if (negative) exponent = -exponent;
  }
  if (power + exponent < 0) return text.front() == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view text, bool is_float32) {
  return is_float32 ? ParseFloatAs<float>(text) : ParseFloatAs<double>(text);
}

// ---- Encoder ----

void Encoder::Null() { out_ += "null"; }
void Encoder::Bool(bool value) { out_ += value ? "true" : "false"; }
void Encoder::Int(std::int64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }
void Encoder::Uint(std::uint64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }

void Encoder::Float(double value, bool is_float32) {
  if (std::isnan(value) || std::isinf(value)) {
    Fail(Errorf("json: unsupported value: {}", std::isnan(value) ? "NaN"
                                               : value > 0       ? "+Inf"
                                                                 : "-Inf"));
    return;
  }
  // Go: the shortest digits that read back, in 'f' form, but in 'e' form below 1e-6 and from
  // 1e21 on, with "e-07" cut to "e-7".
  char buf[64];
  std::to_chars_result r;
  bool exp_form;
  if (is_float32) {
    const float f = static_cast<float>(value);
    exp_form = f != 0 && (std::fabs(f) < 1e-6f || std::fabs(f) >= 1e21f);
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    exp_form = value != 0 && (std::fabs(value) < 1e-6 || std::fabs(value) >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  }
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  if (exp_form) {
    out_.append(sci.substr(0, e + 2));
    std::string_view exp = sci.substr(e + 2);
    if (exp.size() == 2 && exp[0] == '0' && sci[e + 1] == '-') exp.remove_prefix(1);
    out_.append(exp);
    return;
  }
  // Lay the shortest digits out in 'f' form, as Go does (not the exact decimal value).
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out_ += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (digits == "0") {
    out_ += '0';
  } else if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out_ += digits;
      out_.append(int_len - digits.size(), '0');
    } else {
      out_.append(digits, 0, int_len);
      out_ += '.';
      out_.append(digits, int_len);
    }
  } else {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-exp - 1), '0');
    out_ += digits;
  }
}

void Encoder::String(std::string_view s) {
  Reserve(out_, s.size() + 2);
  out_ += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out_.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    i = PlainRun<EncodeStops, EncodeStop>(s, i);
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush(i);
      out_ += '\\';
      switch (b) {
        case '\\':
        case '"':
          out_ += static_cast<char>(b);
          break;
        case '\n':
          out_ += 'n';
          break;
        case '\r':
          out_ += 'r';
          break;
        case '\t':
          out_ += 't';
          break;
        default:
          out_ += "u00";
          out_ += kHex[b >> 4];
          out_ += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRuneAt(s, i);
    if (!r.valid) {
      flush(i);
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out_ += "\\u202";
      out_ += kHex[r.value & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush(s.size());
  out_ += '"';
}

void Encoder::Base64(std::span<const std::uint8_t> bytes) {
  // Written in place into room made for the whole text, quotes included.
  const std::size_t at = out_.size(), len = kBase64Std.EncodedLen(bytes.size());
  Reserve(out_, len + 2);
  out_.resize(at + len + 2);
  out_[at] = '"';
  kBase64Std.EncodeInto({out_.data() + at + 1, len}, bytes);
  out_[at + len + 1] = '"';
}

void Encoder::Raw(const RawJson& raw) {
  if (raw.text.empty()) {
    Null();
    return;
  }
  if (Status s = CompactInto(out_, raw.text); !s) {
    Fail(Wrapf(s.error(), "json: error calling MarshalJSON for type json.RawMessage"));
  }
}

void Encoder::Fail(Error error) {
  if (!error_) error_ = std::move(error);
}

// ---- Decoder ----

void Decoder::SkipSpace() {
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' ||
                                 text_[pos_] == '\n')) {
    ++pos_;
  }
}

Kind Decoder::Peek() {
  SkipSpace();
  switch (text_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return Kind::kNumber;
  }
}

bool Decoder::Expect(Kind kind, std::string_view go_type) {
  const Kind next = Peek();
  if (next == kind) return true;
  if (next == Kind::kNull) {
    Skip();
  } else {
    WrongKind(go_type);
  }
  return false;
}

void Decoder::Skip() {
  SkipSpace();
  std::size_t depth = 0;
  do {
    const char c = text_[pos_];
    if (c == '"') {
      pos_ = ScanLiteral(text_, pos_).end;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos_;
    } else {
      // A number or a literal runs to the next delimiter.
      while (pos_ < text_.size() && std::strchr(",:]} \t\r\n", text_[pos_]) == nullptr) ++pos_;
    }
  } while (depth > 0);
}

std::string_view Decoder::Raw() {
  SkipSpace();
  const std::size_t start = pos_;
  Skip();
  return text_.substr(start, pos_ - start);
}

bool Decoder::Bool() {
  const bool value = text_[pos_] == 't';
  pos_ += value ? 4 : 5;
  return value;
}

std::string_view Decoder::Number() { return Raw(); }

Decoder::StringText Decoder::StringLiteral() {
  SkipSpace();
  const LiteralSpan span = ScanLiteral(text_, pos_);
  const std::string_view literal = text_.substr(pos_, span.end - pos_);
  pos_ = span.end;
  return {literal, span.plain};
}

std::string Decoder::String() {
  const auto [literal, plain] = StringLiteral();
  if (plain) return std::string(literal.substr(1, literal.size() - 2));
  return Unquote(literal);
}

void Decoder::BeginArray() {
  SkipSpace();
  ++pos_;
}

bool Decoder::NextElement() {
  if (aborted_) return false;
  SkipSpace();
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') ++pos_;
  return true;
}

void Decoder::BeginObject() { BeginArray(); }

bool Decoder::NextKey(std::string& key) {
  if (aborted_) return false;
  SkipSpace();
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') ++pos_;
  key = String();
  SkipSpace();
  ++pos_;  // the colon
  return true;
}

bool Decoder::Int(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view go_type) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) {
    Skip();
    return false;
  }
  if (kind != Kind::kNumber) {
    WrongKind(go_type);
    return false;
  }
  const std::string_view text = Number();
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    TypeError(fmt::format("number {}", text), go_type);
    return false;
  }
  out = n;
  return true;
}

bool Decoder::Uint(std::uint64_t& out, std::uint64_t max, std::string_view go_type) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) {
    Skip();
    return false;
  }
  if (kind != Kind::kNumber) {
    WrongKind(go_type);
    return false;
  }
  const std::string_view text = Number();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > max) {
    TypeError(fmt::format("number {}", text), go_type);
    return false;
  }
  out = n;
  return true;
}

bool Decoder::Float(double& out, bool is_float32, std::string_view go_type) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) {
    Skip();
    return false;
  }
  if (kind != Kind::kNumber) {
    WrongKind(go_type);
    return false;
  }
  const std::string_view text = Number();
  const std::optional<double> value = ParseFloat(text, is_float32);
  if (!value) {
    TypeError(fmt::format("number {}", text), go_type);
    return false;
  }
  out = *value;
  return true;
}

void Decoder::WrongKind(std::string_view go_type) {
  static constexpr std::string_view kNames[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  const Kind kind = Peek();
  Skip();
  TypeError(kNames[static_cast<int>(kind)], go_type);
}

void Decoder::TypeError(std::string_view value, std::string_view go_type) {
  ++errors_;
  if (error_) return;
  if (!record_name_.empty() || !field_stack_.empty()) {
    std::string path;
    for (std::size_t i = 0; i < field_stack_.size(); ++i) {
      if (i > 0) path += '.';
      path += field_stack_[i];
    }
    error_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value,
                    record_name_, path, go_type);
  } else {
    error_ = Errorf("json: cannot unmarshal {} into Go value of type {}", value, go_type);
  }
}

void Decoder::SaveError(Error error) {
  ++errors_;
  if (!error_) error_ = std::move(error);
}

void Decoder::Abort(Error error) {
  ++errors_;
  error_ = std::move(error);
  aborted_ = true;
}

// ---- Codecs of the leaf types ----

void Codec<bool>::Decode(Decoder& d, bool& v) {
  if (d.Expect(Kind::kBool, GoType())) v = d.Bool();
}

void Codec<std::string>::Decode(Decoder& d, std::string& v) {
  if (d.Expect(Kind::kString, GoType())) v = d.String();
}

void Codec<Duration>::Decode(Decoder& d, Duration& v) {
  std::int64_t n;
  if (d.Int(n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
            GoType())) {
    v = Duration(n);
  }
}

void Codec<Bytes>::Decode(Decoder& d, Bytes& v) {
  switch (d.Peek()) {
    case Kind::kNull:
      d.Skip();
      v.clear();
      return;
    case Kind::kString: {
      // Base64 of a plain literal is read in place, without the copy that unquoting makes.
      const auto [literal, plain] = d.StringLiteral();
      Result<Bytes> bytes = plain ? DecodeBase64(literal.substr(1, literal.size() - 2))
                                  : DecodeBase64(Unquote(literal));
      if (bytes) {
        v = std::move(*bytes);
      } else {
        d.SaveError(bytes.error());
      }
      return;
    }
    case Kind::kArray: {
      // Go reads a []byte from an array of numbers too.
      std::size_t n = 0;
      d.BeginArray();
      while (d.NextElement()) {
        if (n == v.size()) v.emplace_back();
        Codec<std::uint8_t>::Decode(d, v[n++]);
      }
      if (!d.aborted()) v.resize(n);
      return;
    }
    default:
      d.WrongKind(GoType());
  }
}

// ---- Records ----

void EncodeRecord(const RecordInfo& info, const void* record, Encoder& e) {
  e.Char('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if ((f.options & kOmitEmpty) != 0 && f.empty(record)) continue;
    if (!first) e.Char(',');
    first = false;
    e.String(f.key);
    e.Char(':');
    f.encode(record, e);
  }
  e.Char('}');
}

void DecodeRecord(const RecordInfo& info, void* record, Decoder& d) {
  if (!d.Expect(Kind::kObject, info.name)) return;
  std::string key;
  d.BeginObject();
  while (d.NextKey(key)) {
    // Go prefers an exact match, then takes the first field whose name folds to the key.
    const FieldInfo* field = nullptr;
    for (const FieldInfo& f : info.fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const FieldInfo& f : info.fields) {
        if (FoldEqual(f.key, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) {
      if (d.mode() == DecodeMode::kStrict) {
        d.SaveError(Errorf("json: unknown field {}", Quote(key)));
      }
      d.Skip();
      continue;
    }
    const std::string_view outer = d.record_name();
    d.field_stack().push_back(field->key);
    d.record_name() = info.name;
    field->decode(record, d);
    d.field_stack().pop_back();
    d.record_name() = outer;
  }
}

Result<std::string> Encode(void (*encode)(const void*, Encoder&), const void* value, bool indent) {
  Encoder e;
  encode(value, e);
  if (e.error()) return Fail(*e.error());
  if (indent) return Indent(e.out());
  return std::move(e.out());
}

Status Decode(std::string_view text, DecodeMode mode, bool first_value_only,
              void (*decode)(void*, Decoder&), void* value) {
  if (first_value_only) {
    Result<std::size_t> n = FirstValueLength(text);
    if (!n) return Fail(n.error());
    text = text.substr(0, *n);
  } else if (Status valid = CheckValid(text); !valid) {
    return valid;
  }
  Decoder d(text, mode);
  decode(value, d);
  if (d.error()) return Fail(*d.error());
  return {};
}

}  // namespace json_internal

// ---- The end of a stream's first value ----

JsonValueEnd::JsonValueEnd() : scan_(std::make_unique<json_internal::Scanner>()) {}
JsonValueEnd::~JsonValueEnd() = default;
JsonValueEnd::JsonValueEnd(JsonValueEnd&&) noexcept = default;
JsonValueEnd& JsonValueEnd::operator=(JsonValueEnd&&) noexcept = default;

Result<std::optional<std::size_t>> JsonValueEnd::Feed(std::string_view more) {
  using json_internal::Scanner;
  if (answer_) {
    if (!*answer_) return Fail(answer_->error());
    return **answer_;
  }
  Scanner& scan = *scan_;
  const std::size_t base = fed_;
  fed_ += more.size();
  if (!non_space_) non_space_ = more.find_first_not_of(" \t\r\n") != std::string_view::npos;
  for (std::size_t i = scan.Run(more, 0); i < more.size(); i = scan.Run(more, i + 1)) {
    switch (scan.Step(static_cast<unsigned char>(more[i]))) {
      case Scanner::kEnd:
        answer_ = base + i;
        return **answer_;
      case Scanner::kEndObject:
      case Scanner::kEndArray:
        if (scan.EndsWithSpace()) {
          answer_ = base + i + 1;
          return **answer_;
        }
        break;
      case Scanner::kError:
        answer_ = Fail(*scan.error());
        return Fail(*scan.error());
      default:
        break;
    }
  }
  return std::nullopt;
}

Result<std::size_t> JsonValueEnd::Finish() {
  if (!answer_) {
    // A number needs the byte after it to end; the end of the stream serves.
    if (scan_->Step(' ') == json_internal::Scanner::kEnd) {
      answer_ = fed_;
    } else {
      answer_ = Fail(Error(non_space_ ? kErrUnexpectedEOF : kErrEOF));
    }
  }
  return *answer_;
}

}  // namespace pelmor::base
