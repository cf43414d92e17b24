/*
 * Turns env text into an EnvFile that holds the same settings twice: a vector in order of first
 * appearance and a map for lookup by key. ParseEnv does the work on text in memory, and
 * ReadEnvFile puts a file read in front of it, passing a read error on unchanged.
 */
#include "base/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/read_file.h"

namespace pelmor::base {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\v\f";
  size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

}  // namespace

std::optional<std::string> EnvFile::Get(std::string_view key) const {
  // The map's transparent comparator lets a string_view be looked up without building a string.
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

EnvFile ParseEnv(std::string_view text, DuplicateKeys duplicates, size_t max_line) {
  EnvFile file;
  std::map<std::string, size_t, std::less<>> index;  // key -> position in entries
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view raw = text.substr(0, newline);
    // Measured before trimming, so blanks and a trailing "\r" count towards the limit.
    if (max_line != 0 && raw.size() > max_line) break;
    std::string_view line = TrimBlanks(raw);
    // Must come before the skips below, or a skipped line would be read forever.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimBlanks(line.substr(0, eq)));
    std::string value(TrimBlanks(line.substr(eq + 1)));
    if (key.empty()) continue;
    auto [it, inserted] = index.try_emplace(key, file.entries.size());
    if (inserted) {
      // Copies here, because the next line moves both strings away.
      file.entries.emplace_back(key, value);
      file.values.emplace(std::move(key), std::move(value));
    } else if (duplicates == DuplicateKeys::kLastWins) {
      // Overwrites in place, so "A=1, B=2, A=3" yields A=3, then B=2.
      file.entries[it->second].second = value;
      file.values[key] = std::move(value);
    }
  }
  return file;
}

Result<EnvFile> ReadEnvFile(const std::string& path, DuplicateKeys duplicates, size_t max_line) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseEnv(*text, duplicates, max_line);
}

}  // namespace pelmor::base
