/*
 * Keeps a pretend file system as flat sets and maps keyed by full path, where the container that
 * holds a path decides whether it is a file, folder, link or device. Tests seed it with the Add
 * and Fail methods, run guest code against the Executor methods and then read the result back.
 * Paths are compared as plain strings: nothing is normalized and no link is followed. One
 * non-recursive mutex guards the state, so helpers ending in Locked expect it held, and methods
 * that build on another public method release it first.
 */
#include "testing/guestagent/fake_executor.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace pelmor::testing {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Both "/" and "." are their own parents,
// which is what ends the loop in MakeDirsLocked.
std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void FakeExecutor::MakeDirsLocked(const std::string& path) {
  // Climbs until an insert finds the folder already there; its parents were added along with it,
  // so there is no need to go higher. For "/a/b" on an empty system this adds "/a/b" and "/a",
  // then stops at "/". The caller holds mutex_.
  for (std::string dir = path; dirs_.insert(dir).second; dir = Parent(dir)) {
  }
}

void FakeExecutor::AddFile(const std::string& path, std::string content, mode_t mode) {
  std::lock_guard lock(mutex_);
  MakeDirsLocked(Parent(path));
  files_[path] = Entry{std::move(content), mode};
}

void FakeExecutor::AddDir(const std::string& path) {
  std::lock_guard lock(mutex_);
  MakeDirsLocked(path);
}

void FakeExecutor::AddBlockDevice(const std::string& path) {
  std::lock_guard lock(mutex_);
  MakeDirsLocked(Parent(path));
  block_devices_.insert(path);
}

std::vector<std::string> FakeExecutor::Replacements() const {
  std::lock_guard lock(mutex_);
  return replacements_;
}

void FakeExecutor::AddSymlink(const std::string& path, std::string target) {
  std::lock_guard lock(mutex_);
  MakeDirsLocked(Parent(path));
  // A file at the path gives way to the link; otherwise ReadFile and Stat, which look in files_
  // and not in links_, would still find it.
  files_.erase(path);
  links_[path] = std::move(target);
}

std::optional<std::string> FakeExecutor::Symlink(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(path);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

void FakeExecutor::AddAddrs(const std::string& device, std::vector<std::string> addrs) {
  std::lock_guard lock(mutex_);
  addrs_[device] = std::move(addrs);
}

void FakeExecutor::FailRead(const std::string& path, std::optional<base::Error> error) {
  std::lock_guard lock(mutex_);
  // emplace keeps an entry that already exists, so the old error has to go first for a new one to
  // take its place. With std::nullopt the erase alone clears the failure.
  read_errors_.erase(path);
  if (error) read_errors_.emplace(path, *error);
}

void FakeExecutor::FailWrite(const std::string& path, std::optional<base::Error> error) {
  std::lock_guard lock(mutex_);
  write_errors_.erase(path);
  if (error) write_errors_.emplace(path, *error);
}

void FakeExecutor::FailSethostname(std::optional<base::Error> error) {
  std::lock_guard lock(mutex_);
  hostname_error_ = std::move(error);
}

std::optional<std::string> FakeExecutor::File(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.content;
}

std::optional<mode_t> FakeExecutor::Mode(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.mode;
}

std::vector<std::string> FakeExecutor::Hostnames() const {
  std::lock_guard lock(mutex_);
  return hostnames_;
}

base::Result<std::string> FakeExecutor::ReadFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A scripted error wins even over a file that exists. A path that is only a link or a device
  // ends in ENOENT below.
  if (auto it = read_errors_.find(path); it != read_errors_.end()) return base::Fail(it->second);
  if (auto it = files_.find(path); it != files_.end()) return it->second.content;
  if (dirs_.contains(path)) return base::Fail(base::Error::FromErrno(EISDIR, "read", path));
  return base::Fail(base::Error::FromErrno(ENOENT, "open", path));
}

base::RunResult FakeExecutor::Run(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  // mutex_ is not taken here, because a scripted command may call back into AddBlockDevice or
  // Remove, which lock it themselves.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner.Run(ctx, std::move(argv));
}

base::Status FakeExecutor::Sethostname(const std::string& name) {
  std::lock_guard lock(mutex_);
  // A refused name is not recorded, so Hostnames() lists successful calls only.
  if (hostname_error_) return base::Fail(*hostname_error_);
  hostnames_.push_back(name);
  return {};
}

base::Status FakeExecutor::WriteFile(const std::string& path, std::string_view data) {
  std::lock_guard lock(mutex_);
  if (auto it = write_errors_.find(path); it != write_errors_.end()) return base::Fail(it->second);
  if (dirs_.contains(path)) return base::Fail(base::Error::FromErrno(EISDIR, "open", path));
  MakeDirsLocked(Parent(path));
  // try_emplace leaves an existing entry as it is, so rewriting a file keeps its mode and only a
  // new one gets 0644. ReplaceFile differs: it overwrites the whole entry, mode included.
  auto [it, created] = files_.try_emplace(path, Entry{{}, 0644});
  it->second.content = std::string(data);
  return {};
}

base::Status FakeExecutor::ReplaceFile(const std::string& path, std::string_view data,
                                       mode_t mode) {
  std::lock_guard lock(mutex_);
  if (auto it = write_errors_.find(path); it != write_errors_.end()) return base::Fail(it->second);
  // The rename of the temporary file over a folder.
  if (dirs_.contains(path)) {
    return base::Fail(base::Error::FromErrno(EISDIR, "rename", path + ".tmp " + path));
  }
  MakeDirsLocked(Parent(path));
  files_[path] = Entry{std::string(data), mode};
  replacements_.push_back(path);
  return {};
}

base::Result<std::vector<std::string>> FakeExecutor::IPv4Addrs(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto it = addrs_.find(device);
  // An unknown device is an error, while one added with an empty list succeeds with no addresses.
  if (it == addrs_.end()) return base::Fail(base::Error("route ip+net: no such network interface"));
  return it->second;
}

base::Result<std::vector<std::string>> FakeExecutor::ListDir(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!dirs_.contains(path)) return base::Fail(base::Error::FromErrno(ENOENT, "open", path));
  // The set sorts the names and merges one found in several containers.
  std::set<std::string> names;
  // The root already ends in a slash; adding another would make "//", which matches no entry.
  const std::string prefix = path == "/" ? "/" : path + "/";
  auto collect = [&](const std::string& entry) {
    // The size check skips the folder itself and guarantees that rest is not empty before rest[0]
    // is read. For "/etc", "/etc/hosts" yields "hosts"; "/etc/ssl/cert" is too deep, but "ssl"
    // comes in through dirs_. Names starting with a dot are left out.
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return;
    std::string rest = entry.substr(prefix.size());
    if (rest.find('/') != std::string::npos || rest[0] == '.') return;
    names.insert(rest);
  };
  for (const auto& [file, entry] : files_) collect(file);
  for (const std::string& dir : dirs_) collect(dir);
  for (const auto& [link, target] : links_) collect(link);
  return std::vector<std::string>(names.begin(), names.end());
}

base::Result<guestagent::FileInfo> FakeExecutor::Stat(const std::string& path) {
  std::lock_guard lock(mutex_);
  guestagent::FileInfo info;
  if (auto it = files_.find(path); it != files_.end()) {
    info.size = static_cast<int64_t>(it->second.content.size());
    // File type and permission bits share one field as in st_mode, so callers can use S_ISREG and
    // its like. Folders and devices get fixed permissions because none are stored for them.
    info.mode = S_IFREG | it->second.mode;
    return info;
  }
  if (dirs_.contains(path)) {
    info.mode = S_IFDIR | 0755;
    return info;
  }
  if (block_devices_.contains(path)) {
    info.mode = S_IFBLK | 0660;
    return info;
  }
  return base::Fail(base::Error::FromErrno(ENOENT, "stat", path));
}

base::Result<guestagent::FileInfo> FakeExecutor::Lstat(const std::string& path) {
  {
    // The inner scope drops the lock before Stat takes it again; holding it across the call would
    // deadlock.
    std::lock_guard lock(mutex_);
    if (links_.contains(path)) return guestagent::FileInfo{0, S_IFLNK | 0777};
  }
  return Stat(path);
}

base::Status FakeExecutor::Remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto it = write_errors_.find(path); it != write_errors_.end()) return base::Fail(it->second);
  // The sum, unlike ||, runs all three erases, so no second entry under the same path survives.
  // Folders are never removed: they fail with EISDIR.
  if (links_.erase(path) + files_.erase(path) + block_devices_.erase(path) > 0) return {};
  if (dirs_.contains(path)) return base::Fail(base::Error::FromErrno(EISDIR, "remove", path));
  return base::Fail(base::Error::FromErrno(ENOENT, "remove", path));
}

bool FakeExecutor::ExistsLocked(const std::string& path) const {
  return files_.contains(path) || dirs_.contains(path) || links_.contains(path) ||
         block_devices_.contains(path);
}

namespace {

// `path` with the prefix `from` (itself or a folder of it) turned into `to`, or nullopt.
std::optional<std::string> Moved(const std::string& path, const std::string& from,
                                 const std::string& to) {
  if (path == from) return to;
  // The added slash keeps siblings apart: moving "/a" to "/b" turns "/a/x" into "/b/x" but leaves
  // "/ab" alone.
  if (path.starts_with(from + "/")) return to + path.substr(from.size());
  return std::nullopt;
}

// Renames every key of `items` below `a` to below `b` and the other way round, in one pass.
template <typename Items>
void SwapKeys(Items& items, const std::string& a, const std::string& b) {
  // Keys of a map or set cannot be changed in place, and renaming a to b before b to a would mix
  // the two trees. With "/x" and "/y", "/x/f" becomes "/y/f" while "/y/f" becomes "/x/f"; other
  // keys are copied unchanged. Keys stay distinct as long as neither path lies below the other.
  Items swapped;
  for (auto& item : items) {
    const std::string& key = [&]() -> const std::string& {
      if constexpr (requires { typename Items::mapped_type; }) {
        return item.first;
      } else {
        return item;
      }
    }();
    std::string to = Moved(key, a, b).value_or(Moved(key, b, a).value_or(key));
    if constexpr (requires { typename Items::mapped_type; }) {
      swapped.emplace(std::move(to), std::move(item.second));
    } else {
      swapped.insert(std::move(to));
    }
  }
  items = std::move(swapped);
}

}  // namespace

base::Status FakeExecutor::Exchange(const std::string& a, const std::string& b) {
  std::lock_guard lock(mutex_);
  // Both paths are checked before anything moves, so a failed exchange leaves the state as it was.
  for (const std::string* path : {&a, &b}) {
    if (auto it = write_errors_.find(*path); it != write_errors_.end()) {
      return base::Fail(it->second);
    }
    if (!ExistsLocked(*path)) return base::Fail(base::Error::FromErrno(ENOENT, "exchange " + a, b));
  }
  SwapKeys(files_, a, b);
  SwapKeys(dirs_, a, b);
  SwapKeys(links_, a, b);
  SwapKeys(block_devices_, a, b);
  return {};
}

base::Status FakeExecutor::CheckBeneathLocked(const std::string& root,
                                              const std::string& relative) const {
  std::string path = root;
  size_t start = 0;
  // Each slash ends one parent folder to check. For root "/r" and "x/y/z" the loop looks at "/r/x"
  // and "/r/x/y", but not at "z" or at "/r" itself; a relative path without a slash passes
  // unchecked.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       start = slash + 1, slash = relative.find('/', start)) {
    path += "/" + relative.substr(start, slash - start);
    if (links_.contains(path)) return base::Fail(base::Error::FromErrno(ELOOP, "openat2", path));
  }
  return {};
}

base::Status FakeExecutor::RemoveBeneath(const std::string& root, const std::string& relative) {
  const std::string path = root + "/" + relative;
  {
    std::lock_guard lock(mutex_);
    if (auto beneath = CheckBeneathLocked(root, relative); !beneath) return beneath;
  }
  base::Status removed = Remove(path);
  // A path that is already gone counts as removed, so the call can be repeated. Other errors, such
  // as EISDIR for a folder, reach the caller.
  if (!removed && removed.error().Errno() == ENOENT) return {};
  return removed;
}

base::Result<std::string> FakeExecutor::ReadBeneath(const std::string& root,
                                                    const std::string& relative, size_t max_bytes) {
  const std::string path = root + "/" + relative;
  {
    std::lock_guard lock(mutex_);
    if (auto beneath = CheckBeneathLocked(root, relative); !beneath) {
      return base::Fail(beneath.error());
    }
    // CheckBeneathLocked leaves out the last element, so a link there is caught here; ReadFile
    // would report it as ENOENT instead of ELOOP.
    if (links_.contains(path)) return base::Fail(base::Error::FromErrno(ELOOP, "openat2", path));
  }
  base::Result<std::string> data = ReadFile(path);
  // Content of exactly max_bytes passes; one byte more fails the whole read rather than being cut
  // short.
  if (data && data->size() > max_bytes) {
    return base::Fail(base::Error::FromErrno(EFBIG, "read", path));
  }
  return data;
}

}  // namespace pelmor::testing
