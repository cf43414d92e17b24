#include <fmt/format.h>

#include <memory>

#include "agent/cli/logs.h"
#include "agent/cli/state.h"
#include "base/envfile.h"
#include "base/read_file.h"

namespace pelmor::cli {
namespace {

// A line and its line feed fit in a line scanner's 64 KiB buffer.
constexpr size_t kConfigLineLimit = 64 * 1024 - 1;

// The older generation's matching lines, then the current file's; a missing older generation
// is none.
// Reads `path` into the surface's texts and appends its lines that hold `filter`.
base::Status readInto(surface& s, const std::string& path, std::string_view filter) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  s.texts.push_back(std::make_shared<const std::string>(std::move(*text)));
  matchingLines(*s.texts.back(), filter, s.lines);
  return {};
}

// The older generation's matching lines, then the current file's; a missing older generation
// is none.
surface readRolled(std::string name, const std::string& path, std::string_view filter) {
  surface s{.name = std::move(name), .where = "file: " + path};
  if (base::Status older = readInto(s, path + ".1", filter);
      !older && !older.error().IsNotExist()) {
    s.err = older.error();
  } else if (base::Status current = readInto(s, path, filter); !current) {
    s.err = current.error();
  }
  if (s.err) s.lines.clear();
  return s;
}

std::vector<surface> hostSurfaces(std::string_view since, std::string_view filter) {
  std::vector<surface> out;
  for (auto [name, file] : {std::pair{"host", "pelmor-agent.log"}, {"qemu", "pelmor-guest.log"}}) {
    surface s = readRolled(name, logFile(file), filter);
    if (!since.empty()) s.where += " (-since not applied: a file has no journal to ask)";
    out.push_back(std::move(s));
  }
  return out;
}

surface readGuest(std::string_view filter, const std::string& console_flag) {
  base::Result<std::string> path = consolePath(console_flag);
  if (!path) return surface{.name = "guest", .where = "console", .err = path.error()};
  surface s{.name = "guest", .where = "console: " + *path};
  if (base::Status read = readInto(s, *path, filter); !read) {
    s.err = base::Error(read.error().message());
  }
  return s;
}

}  // namespace

void matchingLines(std::string_view text, std::string_view filter,
                   std::vector<std::string_view>& lines) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return;
  if (filter.empty()) {
    size_t start = 0;
    for (;;) {
      size_t newline = text.find('\n', start);
      lines.emplace_back(text.substr(start, newline - start));
      if (newline == std::string_view::npos) return;
      start = newline + 1;
    }
  }
  if (filter.find('\n') != std::string_view::npos) return;  // no line holds a line feed
  // `from` is always a line's start, so a hit lies inside the line that begins at or after it.
  size_t from = 0;
  while (from < text.size()) {
    size_t hit = text.find(filter, from);
    if (hit == std::string_view::npos) return;
    size_t newline_before = text.rfind('\n', hit);
    size_t start = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    size_t end = text.find('\n', hit);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return;
    from = end + 1;
  }
}

std::optional<std::string> configValue(const std::string& path, std::string_view key) {
  base::Result<base::EnvFile> file =
      base::ReadEnvFile(path, base::DuplicateKeys::kFirstWins, kConfigLineLimit);
  if (!file) return std::nullopt;
  return file->Get(key);
}

base::Result<std::string> consolePath(const std::string& console_flag) {
  std::string path = console_flag;
  if (path.empty()) {
    path = configValue(state().config_env, "GUEST_SERIAL").value_or(logFile("guest-console.log"));
  }
  if (path.empty()) {
    return base::Fail(base::Errorf(
        "this machine does not capture the guest console ({} sets GUEST_SERIAL to nothing)",
        state().config_env));
  }
  return path;
}

std::vector<surface> collect(Choice choice, std::string_view since, std::string_view filter,
                             const std::string& console_flag) {
  std::vector<surface> out;
  if (choice != Choice::kGuest) out = hostSurfaces(since, filter);
  if (choice != Choice::kHost) out.push_back(readGuest(filter, console_flag));
  return out;
}

}  // namespace pelmor::cli
