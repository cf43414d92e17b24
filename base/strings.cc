/*
 * Trims, splits and joins text, cutting the caller's bytes through string_views. White space is
 * judged on whole decoded runes, from both ends for trimming and in one forward pass for fields,
 * so bytes are not tested for it singly. Cutting into lines builds on the plain split, then takes
 * one carriage return off the end of a line.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace pelmor::base {
namespace {

// Go's unicode.IsSpace.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The width of the white-space rune that starts s, or 0.
std::size_t LeadingSpace(std::string_view s) {
  const DecodedRune d = DecodeRune(s);
  return d.width > 0 && IsSpace(d.rune) ? d.width : 0;
}

// The width of the white-space rune that ends s, or 0. A rune ends s when its encoding is the
// tail of s, which is what Go's backward decoding finds as well.
std::size_t TrailingSpace(std::string_view s) {
  // Three bytes are enough: the highest rune IsSpace accepts, U+3000, takes three in UTF-8. The
  // decoded width must equal the tail's, so that the rune reaches exactly to the end of s.
  for (std::size_t width = 1; width <= 3 && width <= s.size(); ++width) {
    const DecodedRune d = DecodeRune(s.substr(s.size() - width));
    if (d.width == width && IsSpace(d.rune)) return width;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t w = LeadingSpace(s)) s.remove_prefix(w);
  while (std::size_t w = TrailingSpace(s)) s.remove_suffix(w);
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (in_field) fields.emplace_back(s.substr(start, i - start));
      in_field = false;
    } else if (!in_field) {
      start = i;
      in_field = true;
    }
    i += d.width;
  }
  // A field that runs to the end of s has no space after it to close it.
  if (in_field) fields.emplace_back(s.substr(start));
  return fields;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at 0 for ever and remove nothing, so it needs a loop of its
  // own.
  if (sep.empty()) {
    while (!s.empty()) {
      const std::size_t width = DecodeRune(s).width;
      parts.emplace_back(s.substr(0, width));
      s.remove_prefix(width);
    }
    return parts;
  }
  for (std::size_t at; (at = s.find(sep)) != std::string_view::npos;) {
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // The rest is a part even when empty: "a,b," gives "a", "b" and "".
  parts.emplace_back(s);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines = Split(s, "\n");
  // Split with a separator returns at least one part, so back() is valid. The empty tail goes
  // before the carriage returns do; the other way round "a\n\r" would lose its second line.
  if (lines.back().empty()) lines.pop_back();
  for (std::string& line : lines) line.resize(DropCR(line).size());
  return lines;
}

}  // namespace pelmor::base
