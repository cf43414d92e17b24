#include "shared/atomicfile/atomicfile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string_view>
#include <vector>

#include "shared/atomicfile/filesystem.h"

namespace pelmor::atomicfile {

namespace internal {

namespace {

// What separates a path's names: Windows takes both slashes; on Linux a backslash is part of a
// name.
#ifdef _WIN32
constexpr std::string_view kSeparators = "\\/";
#else
constexpr std::string_view kSeparators = "/";
#endif

// The folder part of a path as Go's filepath.Dir gives it for the paths callers use: "." for a
// bare name, "/" for a file at the root, no trailing separators otherwise.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  std::string folder = path.substr(0, slash);
  while (!folder.empty() && kSeparators.find(folder.back()) != std::string_view::npos) {
    folder.pop_back();
  }
  return folder.empty() ? "/" : folder;
}

// ".<name>.tmp-" and 16 random hexadecimal digits, beside `path`. The leading dot keeps a
// temporary file that a crash left behind out of every folder listing that skips hidden names,
// so that no reader takes it for a record of its own.
std::string temporaryName(const std::string& path) {
  // Only a name clash can follow from a weak draw, and the exclusive create refuses that.
  std::random_device random;
  const uint64_t bits = (static_cast<uint64_t>(random()) << 32) | random();
  const size_t slash = path.find_last_of(kSeparators);
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return fmt::format("{}.{}.tmp-{:016x}", path.substr(0, name_at), path.substr(name_at), bits);
}

// A new temporary file beside `path`; another name when one is taken.
base::Result<std::pair<std::string, std::unique_ptr<Handle>>> createTemporary(
    Filesystem& fs, const std::string& path, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporaryName(path);
    base::Result<std::unique_ptr<Handle>> opened = fs.createExclusive(temp, mode);
    if (opened) return std::pair{std::move(temp), std::move(*opened)};
    if (opened.error().Errno() != EEXIST || attempt == 9) return base::Fail(opened.error());
  }
}

// Flushes and closes what `opened` holds; after a failed flush the handle is still closed and the
// flush's error wins.
base::Status flushAndClose(base::Result<std::unique_ptr<Handle>> opened) {
  if (!opened) return base::Fail(opened.error());
  Handle& handle = **opened;
  if (base::Status synced = handle.Sync(); !synced) {
    (void)handle.Close();
    return synced;
  }
  return handle.Close();
}

base::Error fromErrorCode(const std::error_code& ec, std::string_view op, const std::string& path) {
  return base::Error::FromErrno(ec.value(), op, path);
}

// Go's filepath.WalkDir order: a folder is visited before its entries, entries in byte order.
base::Status syncEntry(Filesystem& fs, const std::string& path, std::filesystem::file_type type) {
  namespace stdfs = std::filesystem;
  if (type == stdfs::file_type::regular) return flushAndClose(fs.openFile(path));
  if (type != stdfs::file_type::directory) return {};
  if (base::Status flushed = flushAndClose(fs.openDir(path)); !flushed) return flushed;

  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  if (ec) return base::Fail(fromErrorCode(ec, "open", path));
  std::vector<std::pair<std::string, stdfs::file_type>> entries;
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail(fromErrorCode(ec, "readdirent", path));
    stdfs::file_status status = it->symlink_status(ec);
    if (ec) return base::Fail(fromErrorCode(ec, "lstat", it->path().string()));
    entries.emplace_back(it->path().filename().string(), status.type());
  }
  if (ec) return base::Fail(fromErrorCode(ec, "readdirent", path));
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, entry_type] : entries) {
    std::string child = !path.empty() && kSeparators.find(path.back()) != std::string_view::npos
                            ? path + name
                            : path + "/" + name;
    if (base::Status synced = syncEntry(fs, child, entry_type); !synced) return synced;
  }
  return {};
}

}  // namespace

base::Status write(Filesystem& fs, const std::string& path, std::string_view data, mode_t file_mode,
                   mode_t folder_mode) {
  return writeFrom(
      fs, path, [data](const Sink& sink) { return sink(data); }, file_mode, folder_mode);
}

base::Status writeFrom(Filesystem& fs, const std::string& path, const Fill& fill, mode_t file_mode,
                       mode_t folder_mode) {
  std::string folder = folderOf(path);
  if (folder != ".") {
    if (base::Status made = fs.mkdirAll(folder, folder_mode); !made) return made;
  }
  // Same folder as the target, so the rename never crosses volumes.
  auto created = createTemporary(fs, path, file_mode);
  if (!created) return base::Fail(created.error());
  const std::string& temp = created->first;
  Handle& file = *created->second;

  auto abandon = [&](base::Error error, bool still_open) -> base::Status {
    if (still_open) (void)file.Close();
    (void)fs.remove(temp);
    return base::Fail(std::move(error));
  };
  base::Status written = fill([&file](std::string_view piece) { return file.Write(piece); });
  if (!written) return abandon(written.error(), true);
  if (base::Status synced = file.Sync(); !synced) return abandon(synced.error(), true);
  if (base::Status closed = file.Close(); !closed) return abandon(closed.error(), false);
  if (base::Status renamed = fs.rename(temp, path); !renamed) {
    return abandon(renamed.error(), false);
  }
  return syncDir(fs, folder);
}

base::Status syncDir(Filesystem& fs, const std::string& folder) {
  return flushAndClose(fs.openDir(folder));
}

base::Status syncTree(Filesystem& fs, const std::string& root) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::symlink_status(root, ec);
  if (ec) return base::Fail(fromErrorCode(ec, "lstat", root));
  return syncEntry(fs, root, status.type());
}

}  // namespace internal

base::Status Write(const std::string& path, std::string_view data, mode_t file_mode,
                   mode_t folder_mode) {
  return internal::write(internal::systemFilesystem(), path, data, file_mode, folder_mode);
}

base::Status WriteFrom(const std::string& path,
                       const std::function<base::Status(const Sink&)>& fill, mode_t file_mode,
                       mode_t folder_mode) {
  return internal::writeFrom(internal::systemFilesystem(), path, fill, file_mode, folder_mode);
}

base::Status SyncDir(const std::string& folder) {
  return internal::syncDir(internal::systemFilesystem(), folder);
}

base::Status SyncTree(const std::string& root) {
  return internal::syncTree(internal::systemFilesystem(), root);
}

}  // namespace pelmor::atomicfile
