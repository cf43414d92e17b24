/*
 * Translates text to and from percent escapes under rules that depend on the URL component.
 * ShouldEscape is the one table of which bytes may stand bare; Escape asks it about each byte,
 * apart from a query space, and Unescape uses it only to police hosts and zones. In the other
 * modes Unescape is lenient and passes on bare bytes that Escape would have encoded. No state is
 * kept between calls.
 */
#include "base/http/url_escape.h"

#include <fmt/format.h>

namespace pelmor::http::internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Quote of the offending bytes; they are ASCII here except for the odd byte.
std::string QuoteBytes(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool InHostOrZone(Mode mode) { return mode == Mode::kHost || mode == Mode::kZone; }

}  // namespace

// Exceptions are tested first and whatever is left is escaped. That includes "%" and the bytes
// from 0x80 up in every mode, so escaping a text twice changes it again: "%" becomes "%25", then
// "%2525".
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (InHostOrZone(mode)) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        // Hosts and zones have already let through their own delimiters, so what reaches this
        // point, such as "/", "?" or "@", ends up escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte from 0x80 up cannot become a negative index into kHex. "/" is 0x2F:
  // the high half gives "2", the low half "F".
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as invalid, so a text ending in "%4" fails, and substr quotes
      // just the bytes that exist.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Fail(base::Errorf("invalid URL escape {}", QuoteBytes(s.substr(i, 3))));
      }
      // A host may carry only escapes of bytes at or above 0x80, and "%25" before a zone.
      if (mode == Mode::kHost && hi < 8 && s.substr(i, 3) != "%25") {
        // The high digit alone decides: "%41" has 4 and is refused, "%C3" has 12 and passes.
        return base::Fail(base::Errorf("invalid URL escape {}", QuoteBytes(s.substr(i, 3))));
      }
      // A zone may escape only bytes that could stand there unescaped (and a space).
      if (mode == Mode::kZone) {
        // For example, "%20" is the permitted space, while "%2F" decodes to "/", which a host must
        // escape, and is refused.
        int v = hi * 16 + lo;
        if (s.substr(i, 3) != "%25" && v != ' ' &&
            ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
          return base::Fail(base::Errorf("invalid URL escape {}", QuoteBytes(s.substr(i, 3))));
        }
      }
      // The decoded byte is not looked at again, so "%252F" yields "%2F" and not "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      // Bare bytes from 0x80 up are exempt, although ShouldEscape would have them escaped.
      if (InHostOrZone(mode) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return base::Fail(
            base::Errorf("invalid character {} in host name", QuoteBytes(s.substr(i, 1))));
      }
      out += c;
    }
  }
  return out;
}

}  // namespace pelmor::http::internal
