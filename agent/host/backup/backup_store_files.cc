#include "agent/host/backup/backup_store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "agent/host/backup/backup_store.h"
#include "base/crypto/random.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The names in `dir` with whether each is a directory (a link is not), in name order.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
base::Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      std::string path = dir + "/" + std::string(name);
      is_dir = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
    errno = 0;
  }
  int failed = errno;
  ::closedir(stream);
  if (failed != 0) return base::Fail(base::Error::FromErrno(failed, "readdirent", dir));
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

base::Result<std::vector<std::string>> places(const std::string& dir, std::string_view type) {
  if (type != "data") return std::vector<std::string>{dir + "/" + std::string(type)};
  const std::string data = dir + "/data";
  base::Result<std::vector<DirEntry>> entries = readDir(data);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> found;
  for (const DirEntry& entry : *entries) {
    if (entry.is_dir) found.push_back(data + "/" + entry.name);
  }
  return found;
}

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", path));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new file of a random ".tmp-" name in `dir`, made exclusively with mode 0600.
base::Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    base::Result<std::string> random = crypto::RandomBytes(4);
    if (!random) return base::Fail(random.error());
    uint32_t digits = 0;
    std::memcpy(&digits, random->data(), sizeof digits);
    std::string path = dir + "/.tmp-" + std::to_string(digits);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "open", path));
  }
  return base::Fail(base::Errorf("open {}/.tmp-*: file exists", dir));
}

}  // namespace

base::Status BackupStoreFiles::Mkdir(const std::string& folder, const std::string& dir) const {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return base::Fail(base::Error::FromErrno(errno, "mkdir", dir));
  }
  // The mode exactly, whatever the umask.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", dir));
  }
  return own_ ? own_(folder, dir) : base::Status();
}

base::Status BackupStoreFiles::Save(const std::string& folder, const std::string& target,
                                    const http::BodySource& body) const {
  const std::string parent = parentOf(target);
  if (base::Status made = Mkdir(folder, parent); !made) return made;
  base::Result<std::pair<int, std::string>> temp = createTemp(parent);
  if (!temp) return base::Fail(temp.error());
  auto [fd, temp_path] = *temp;
  auto abandon = [&fd, &temp_path](base::Error error) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_path.c_str());
    return base::Fail(std::move(error));
  };

  // Streamed: an object is never held in memory, whatever its size.
  std::array<char, 256 * 1024> buffer;
  while (body) {
    base::Result<size_t> n = body(buffer);
    if (!n) return abandon(n.error());
    if (*n == 0) break;
    if (base::Status written = writeAll(fd, std::string_view(buffer.data(), *n), temp_path);
        !written) {
      return abandon(written.error());
    }
  }
  if (::fsync(fd) != 0) return abandon(base::Error::FromErrno(errno, "sync", temp_path));
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return abandon(base::Error::FromErrno(errno, "close", temp_path));
  if (own_) {
    if (base::Status owned = own_(folder, temp_path); !owned) return abandon(owned.error());
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    return abandon(base::Error::FromErrno(errno, "rename", temp_path));
  }
  return atomicfile::SyncDir(parent);
}

base::Result<std::vector<BackupStoreEntry>> ListObjects(const std::string& dir,
                                                        std::string_view type) {
  base::Result<std::vector<std::string>> where = places(dir, type);
  if (!where) return base::Fail(where.error());
  std::vector<BackupStoreEntry> listed;
  for (const std::string& place : *where) {
    base::Result<std::vector<DirEntry>> entries = readDir(place);
    if (!entries) return base::Fail(entries.error());
    for (const DirEntry& entry : *entries) {
      if (!IsBackupObjectName(entry.name)) continue;
      struct stat info {};
      std::string path = place + "/" + entry.name;
      if (::lstat(path.c_str(), &info) != 0) continue;
      listed.push_back({entry.name, static_cast<int64_t>(info.st_size)});
    }
  }
  return listed;
}

std::string ListingJSON(const std::vector<BackupStoreEntry>& entries, bool v2) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    // Object names are hexadecimal digits: nothing in them needs escaping.
    if (v2) {
      out += fmt::format("{{\"name\":\"{}\",\"size\":{}}}", entries[i].name, entries[i].size);
    } else {
      out += fmt::format("\"{}\"", entries[i].name);
    }
  }
  out += "]\n";
  return out;
}

base::Result<bool> HoldsObjectsWithoutConfig(const std::string& dir) {
  struct stat info {};
  const std::string config = dir + "/config";
  if (::lstat(config.c_str(), &info) == 0) return false;
  if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "lstat", config));
  for (std::string_view type : {"snapshots", "index", "data"}) {
    base::Result<std::vector<BackupStoreEntry>> objects = ListObjects(dir, type);
    // A type folder that is missing holds nothing.
    if (!objects) {
      if (objects.error().IsNotExist()) continue;
      return base::Fail(objects.error());
    }
    if (!objects->empty()) return true;
  }
  return false;
}

}  // namespace pelmor::host
