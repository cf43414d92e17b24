/*
 * Turns paths, names and settings into checked or normal forms, working on text alone except for
 * IsMountPoint, which reads the kernel's mount table through the executor. IsMountPoint relies on
 * UnescapeMountPath, because the table writes some characters of a path as escapes. SafeUnitName
 * and ResPath answer a bad name with an error and never repair it, while DurationEnv falls back
 * silently.
 */
#include "agent/guestagent/core/paths.h"

#include <vector>

#include "base/duration.h"
#include "base/quote.h"
#include "base/strings.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::guestagent::internal {

// A trailing slash yields an empty string: "a/b/" has nothing after its last slash.
std::string LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Works as a stack of kept parts: "/a/./b//../c" pushes a and b, pops b, pushes c and gives
// "/a/c". The file system is not asked, so a symbolic link before ".." is not taken into account.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept must not be popped, or "../../x" would collapse to "x". With nothing
      // left to pop, a rooted path drops the "..", so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string joined = base::Join(parts, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

// An unreadable table counts as not mounted. The path must come without a trailing slash, since
// the comparison is exact.
bool IsMountPoint(Executor& executor, std::string_view path) {
  auto mountinfo = executor.ReadFile("/proc/self/mountinfo");
  if (!mountinfo) return false;
  for (const std::string& line : base::Split(*mountinfo, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    // The fifth field of a mountinfo line is the mount point; shorter lines, such as the empty one
    // after the last line feed, are passed over.
    if (fields.size() >= 5 && UnescapeMountPath(fields[4]) == path) return true;
  }
  return false;
}

std::string UnescapeMountPath(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (size_t j = 1; j <= 3; ++j) {
        char c = text[i + j];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        // For \040 the value goes 0, 4, 32, a space. The text moves on past the three digits, so a
        // decoded backslash never starts another escape; \777 would be 511, more than a byte, and
        // stays as written.
        value = value * 8 + (c - '0');
      }
      if (octal && value <= 255) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

base::Status SafeUnitName(std::string_view name) {
  bool unsafe = name.empty() || name == "." || name.front() == '-' ||
                name.find_first_of("/\\") != std::string_view::npos ||
                name.find("..") != std::string_view::npos;
  for (char c : name) {
    // Where char is signed, the bytes of UTF-8 text would be negative and count as control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f) unsafe = true;
  }
  if (unsafe) return base::Fail(base::Errorf("app: unsafe unit filename {}", base::Quote(name)));
  return {};
}

std::string ManifestPath(std::string_view app) {
  return std::string(kDataVolume) + "/.apps/" + std::string(app) + ".json";
}

base::Result<std::string> ResPath(std::string_view resource) {
  // The name becomes a file name and a word of drbdadm's command line: "../r0" would leave the
  // folder and "-x" would read as an option.
  if (!nodestorage::ValidResourceName(resource)) {
    return base::Fail(base::Error(nodestorage::ResourceNameRule(resource)));
  }
  return "/run/pelmor/drbd.d/" + std::string(resource) + ".res";
}

base::Duration DurationEnv(std::optional<std::string_view> value, base::Duration fallback) {
  if (!value) return fallback;
  auto parsed = base::ParseDuration(*value);
  if (!parsed || parsed->count() <= 0) return fallback;
  return *parsed;
}

}  // namespace pelmor::guestagent::internal
