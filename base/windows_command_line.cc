#include "base/windows_command_line.h"

namespace pelmor::base {
namespace {

// One argument after the first, by the rules of CommandLineToArgvW: quoted when it is empty or
// holds a blank or tab; backslashes count only before a quotation mark, where they are doubled,
// and the mark itself is escaped.
void appendEscaped(std::string& out, std::string_view arg) {
  if (arg.empty()) {
    out += "\"\"";
    return;
  }
  bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  bool special = quote || arg.find('"') != std::string_view::npos;
  if (!special) {
    out += arg;
    return;
  }
  if (quote) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  // Backslashes before the closing quotation mark are doubled so that it stays a delimiter.
  out.append(quote ? slashes * 2 : slashes, '\\');
  if (quote) out += '"';
}

// The program name: CommandLineToArgvW reads it up to the next blank, or between quotation
// marks, without any escapes.
void appendProgram(std::string& out, std::string_view name) {
  bool quote = name.empty();
  for (char c : name) {
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) quote = true;
  }
  if (quote) {
    out += '"';
    out += name;
    out += '"';
  } else {
    out += name;
  }
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ' ';
      appendEscaped(out, args[i]);
    } else {
      appendProgram(out, args[i]);
    }
  }
  return out;
}

}  // namespace pelmor::base
