#include "agent/platform/transient.h"

namespace pelmor::platform::internal {

namespace {

constexpr std::string_view kLogPrefix = "append:";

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

base::Result<transient> parseTransient(const std::vector<std::string>& args) {
  transient t;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      t.exec.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.starts_with("--unit=")) {
      t.unit = arg.substr(7);
      continue;
    }
    if (arg == "-p" && i + 1 < args.size()) {
      std::string_view prop = args[++i];
      size_t eq = prop.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = prop.substr(0, eq);
      std::string_view value = prop.substr(eq + 1);
      if ((key == "StandardOutput" || key == "StandardError") && value.starts_with(kLogPrefix)) {
        t.log = std::string(value.substr(kLogPrefix.size()));
      }
      if (key == "Restart") t.restart = value == "always";
    }
  }
  if (t.unit.empty() || t.exec.empty()) {
    return base::Fail(
        base::Error("platform: a transient unit needs --unit= and a command after --"));
  }
  return t;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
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

}  // namespace pelmor::platform::internal
