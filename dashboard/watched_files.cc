#include "dashboard/watched_files.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/read_file.h"

namespace pelmor::dashboard {
namespace {

// Whatever changes a file's bytes, its times or its name, and the folder's own end.
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                              IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR;
// The notices that concern every name a folder's watch stands for.
constexpr uint32_t kWholeFolder = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Links followed from one watched path before the rest are left to the kernel (Linux's own
// limit for a lookup is 40).
constexpr int kMaxLinks = 40;

// "/a/b/c" into "/a/b" and "c"; "/c" into "/" and "c"; "c" into "." and "c".
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::shared_ptr<const WatchedFiles::Text> WatchedFiles::Read(const std::string& path) {
  return load(path)->text;
}

std::optional<base::Time> WatchedFiles::ModTime(const std::string& path) {
  return load(path)->mtime;
}

std::shared_ptr<WatchedFiles::Entry> WatchedFiles::load(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    // Without an instance (the system's limit reached) every use reads the file again.
    notices_ = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }
  if (notices_.valid()) takeNotices();
  if (auto found = entries_.find(path); found != entries_.end()) return found->second;

  auto entry = std::make_shared<Entry>();
  // Watched before it is read: a change while it is read is seen at the next use.
  const bool kept = notices_.valid() && watch(path);
  entry->text = std::make_shared<const Text>(base::ReadFile(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    entry->mtime = base::Time(std::chrono::duration_cast<base::Duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  if (kept) {
    entries_.emplace(path, entry);
  } else {
    forget(path);
  }
  return entry;
}

void WatchedFiles::takeNotices() {
  alignas(inotify_event) char buffer[16 << 10];
  for (;;) {
    const ssize_t n = ::read(notices_.get(), buffer, sizeof buffer);
    if (n <= 0) return;  // none queued (EAGAIN)
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const std::string name(event.len ? buffer + at + sizeof event : "");
      at += sizeof event + event.len;
      if (event.mask & IN_Q_OVERFLOW) {
        // Notices were lost: nothing held can be trusted.
        entries_.clear();
        watches_.clear();
        continue;
      }
      std::vector<std::string> changed;
      for (const Watch& w : watches_) {
        if (w.descriptor == event.wd && ((event.mask & kWholeFolder) || w.name == name)) {
          changed.push_back(w.path);
        }
      }
      for (const std::string& path : changed) forget(path);
    }
    // A read that left room for another notice took the whole queue.
    if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
  }
}

bool WatchedFiles::watch(const std::string& path) {
  auto add = [&](const std::string& target) {
    auto [folder, name] = splitPath(target);
    for (;;) {
      const int descriptor = ::inotify_add_watch(notices_.get(), folder.c_str(), kChanges);
      if (descriptor >= 0) {
        watches_.push_back(Watch{descriptor, name, path});
        return true;
      }
      // A folder on the way is missing: its creation in the nearest folder there is watched.
      if ((errno != ENOENT && errno != ENOTDIR) || folder == "/" || folder == ".") return false;
      std::tie(folder, name) = splitPath(folder);
    }
  };
  if (!add(path)) return false;
  // A symbolic link (/etc/localtime) changes with its target too, and a link to a file yet to
  // be made with that file's creation; a chain of links is followed as the system would.
  std::string target = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) == sizeof link) return true;
    std::string next(link, static_cast<size_t>(n));
    if (next.front() != '/') next = splitPath(target).first + "/" + next;
    target = std::move(next);
    if (!add(target)) return false;
  }
  return true;
}

void WatchedFiles::forget(const std::string& path) {
  entries_.erase(path);
  std::erase_if(watches_, [&](const Watch& w) { return w.path == path; });
}

}  // namespace pelmor::dashboard
