// The holder of a TAP device from /proc: a tun file's fdinfo names its device ("iff:\tNAME").
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/platform/tap_holder.h"
#include "base/parse_int.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::platform {
namespace {

std::string readLink(const std::string& path) {
  char buf[4096];
  // readlink adds no terminator, so the length comes from n. A link that is gone or may not be
  // read gives an empty string.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Lists only the names made of digits: process ids under /proc, descriptor numbers under fd. A
// folder that cannot be opened counts as empty.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      out.emplace_back(name);
    }
  }
  ::closedir(d);
  return out;
}

// The process holds a tun file attached to `ifname`.
bool holds(const std::string& proc, std::string_view ifname) {
  for (const std::string& fd : entries(proc + "/fd")) {
    if (readLink(proc + "/fd/" + fd) != "/dev/net/tun") continue;
    base::Result<std::string> info = base::ReadFile(proc + "/fdinfo/" + fd, 1 << 16);
    // The descriptor may have been closed since it was listed.
    if (!info) continue;
    for (const std::string& line : base::SplitLines(*info)) {
      std::string_view text = line;
      // "iff:\ttap0" leaves "\ttap0" after the cut and "tap0" after the trim.
      if (text.starts_with("iff:") && base::TrimSpace(text.substr(4)) == ifname) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<TapHolder> TapHeldBy(std::string_view ifname) {
  if (ifname.empty()) return std::nullopt;
  // A device's name is unique only within its network namespace.
  const std::string ours = readLink("/proc/thread-self/ns/net");
  // Past this point ours is not empty, so a process whose namespace link cannot be read, giving an
  // empty string, never matches below.
  if (ours.empty()) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  for (const std::string& pid : entries("/proc")) {
    if (pid == self) continue;
    const std::string proc = "/proc/" + pid;
    if (readLink(proc + "/ns/net") != ours || !holds(proc, ifname)) continue;
    TapHolder holder;
    holder.pid = static_cast<uint32_t>(base::ParseUint64(pid).value_or(0));
    holder.program = std::string(base::TrimSpace(base::ReadFile(proc + "/comm", 256).value_or("")));
    // Arguments in cmdline are separated by NUL bytes. The separator is given its length because a
    // view made from the literal alone would be empty.
    std::string cmdline = base::ReadFile(proc + "/cmdline", 1 << 20).value_or("");
    holder.control_sock =
        internal::controlSocketOf(base::Split(cmdline, std::string_view("\0", 1)));
    return holder;
  }
  return std::nullopt;
}

}  // namespace pelmor::platform
