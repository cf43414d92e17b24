/*
 * Reads unit-file text into groups of key and value lines, splits a value into words, and writes a
 * word back in quoted form. The parser keeps quotes and escapes in a value as they stand; they are
 * undone when a value is given to the splitter, which walks it once and calls the escape decoder
 * at each backslash. The quoting side writes only escapes that the decoder takes, so a word
 * without NUL bytes comes back unchanged when its quoted form is split. Failures travel up as
 * error results.
 */
#include "agent/quadlet/unit_file.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pelmor::quadlet::internal {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the escape at value[i] (just past the backslash) into `out`; answers the index after it.
base::Result<size_t> unescape(std::string_view value, size_t i, std::string& out) {
  if (i >= value.size()) return base::Fail(base::Error("a backslash ends the value"));
  const char c = value[i];
  switch (c) {
    case 'a':
      out += '\a';
      return i + 1;
    case 'b':
      out += '\b';
      return i + 1;
    case 'f':
      out += '\f';
      return i + 1;
    case 'n':
      out += '\n';
      return i + 1;
    case 'r':
      out += '\r';
      return i + 1;
    case 't':
      out += '\t';
      return i + 1;
    case 'v':
      out += '\v';
      return i + 1;
    case 's':
      out += ' ';
      return i + 1;
    case '\\':
    case '"':
    case '\'':
    case ' ':
      out += c;
      return i + 1;
    case 'x': {
      // Both hex digits are required, so "\x41" gives 4 * 16 + 1 = 65, an "A", and moves three
      // characters on from the "x". A short form such as "\x4" leaves the switch and ends as an
      // unknown escape.
      if (i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 && hexDigit(value[i + 2]) >= 0) {
        const int byte = hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]);
        if (byte == 0) break;
        out += static_cast<char>(byte);
        return i + 3;
      }
      break;
    }
    default:
      // Octal needs exactly three digits: "\101" is 64 + 0 + 1 = 65. Zero is refused, and so is
      // "\400", whose 256 does not fit a byte.
      if (c >= '0' && c <= '7' && i + 2 < value.size() && value[i + 1] >= '0' &&
          value[i + 1] <= '7' && value[i + 2] >= '0' && value[i + 2] <= '7') {
        const int byte = (c - '0') * 64 + (value[i + 1] - '0') * 8 + (value[i + 2] - '0');
        if (byte == 0 || byte > 255) break;
        out += static_cast<char>(byte);
        return i + 3;
      }
  }
  return base::Fail(base::Errorf("unknown escape \\{}", c));
}

}  // namespace

const UnitGroup* UnitFile::Find(std::string_view name) const {
  for (const UnitGroup& group : groups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

base::Result<UnitFile> ParseUnitFile(std::string_view text) {
  UnitFile file;
  UnitGroup* group = nullptr;
  const std::vector<std::string> lines = base::SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    // Taken before continuation lines move n on, so an error names the line where a joined line
    // begins, counted from 1.
    const size_t first = n + 1;
    std::string line(base::TrimSpace(lines[n]));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A continued line: the backslash becomes a blank and the next line follows.
    while (!line.empty() && line.back() == '\\' && n + 1 < lines.size()) {
      // The line is never empty here, as the backslash is replaced by a blank and not removed. A
      // backslash on the last line of the text has nothing to join and stays in the line.
      line.back() = ' ';
      line += base::TrimSpace(lines[++n]);
    }
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        return base::Fail(base::Errorf("line {}: not a group header", first));
      }
      std::string name = line.substr(1, line.size() - 2);
      group = nullptr;
      for (UnitGroup& known : file.groups) {
        // The group is looked up again at each header because adding one may move the vector's
        // elements. Between headers the vector does not grow, so the pointer stays valid for the
        // lines that follow.
        if (known.name == name) group = &known;
      }
      if (group == nullptr) group = &file.groups.emplace_back(UnitGroup{std::move(name), {}});
      continue;
    }
    // Only the first "=" divides the line: "Environment=A=b" has the key "Environment" and the
    // value "A=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      return base::Fail(base::Errorf("line {}: not a KEY=value line", first));
    }
    if (group == nullptr) return base::Fail(base::Errorf("line {}: a key before any group", first));
    group->lines.push_back(UnitLine{std::string(base::TrimSpace(line.substr(0, eq))),
                                    std::string(base::TrimSpace(line.substr(eq + 1)))});
  }
  return file;
}

base::Result<std::vector<std::string>> SplitWords(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < value.size() && isBlank(value[i])) ++i;
    if (i >= value.size()) return words;
    std::string word;
    char quote = 0;
    // Blanks end a word only outside quotes, and quotes may open or close inside one: a"b c"d is
    // the single word "ab cd". The word is pushed even if empty, so a bare pair of quotes counts
    // as a word.
    while (i < value.size() && (quote != 0 || !isBlank(value[i]))) {
      const char c = value[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        ++i;
      } else if (quote != 0 && c == quote) {
        quote = 0;
        ++i;
      } else if (c == '\\') {
        auto next = unescape(value, i + 1, word);
        if (!next) return base::Fail(next.error());
        i = *next;
      } else {
        word += c;
        ++i;
      }
    }
    if (quote != 0)
      return base::Fail(base::Errorf("an open {} quote", quote == '"' ? "double" : "single"));
    words.push_back(std::move(word));
  }
}

std::string QuoteWord(std::string_view word) {
  // An empty word must be written as a pair of quotes, or it would vanish when the line is split.
  bool plain = !word.empty();
  for (char c : word) {
    // char may be signed; without the cast the bytes of UTF-8 text could be negative and pass for
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (isBlank(c) || c == '"' || c == '\'' || c == '\\' || c == ';' || u < 0x20 || u == 0x7f) {
      plain = false;
    }
  }
  if (plain) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          // Always two digits, since the decoder reads exactly two: byte 0x1b becomes "\x1b".
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace pelmor::quadlet::internal
