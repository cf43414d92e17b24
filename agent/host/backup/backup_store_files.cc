/*
 * Puts uploads into a repository folder and lists the objects it holds. A save writes a temporary
 * file in the target's own folder and gives it the final name only after digest, ownership hook
 * and flush have passed; listings take only object names, so a half-written upload does not show
 * in them. ListObjects serves both the listings and the check for a lost config. Disk access goes
 * through RepositoryDir, which BackupStoreFiles holds by reference, so the folder object must
 * outlive it.
 */
#include "agent/host/backup/backup_store_files.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "agent/host/backup/backup_store.h"
#include "base/crypto/compare.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"

namespace pelmor::host {
namespace {

// "data/ab/x" gives "data/ab"; "config" has no slash and gives an empty view, which stands for the
// repository folder itself.
std::string_view parentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The folders a type's objects lie in: for "data" every subfolder of data, else the type's own.
base::Result<std::vector<std::string>> places(const RepositoryDir& dir, std::string_view type) {
  if (type != "data") return std::vector<std::string>{std::string(type)};
  base::Result<std::vector<RepositoryEntry>> entries = dir.List("data");
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> found;
  for (const RepositoryEntry& entry : *entries) {
    if (entry.kind == RepositoryEntryKind::kFolder) found.push_back("data/" + entry.name);
  }
  return found;
}

// A new file of a random ".tmp-" name in the folder `rel_dir`.
base::Result<RepositoryDir::NewFile> createTemp(const RepositoryDir& dir,
                                                std::string_view rel_dir) {
  // Only a name already taken is worth another try; success or a different error returns at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    base::Result<std::string> random = crypto::RandomBytes(4);
    if (!random) return base::Fail(random.error());
    // Four random bytes read as one number give a name of at most ten decimal digits after the
    // prefix.
    uint32_t digits = 0;
    std::memcpy(&digits, random->data(), sizeof digits);
    std::string name = ".tmp-" + std::to_string(digits);
    if (!rel_dir.empty()) name = std::string(rel_dir) + "/" + name;
    base::Result<RepositoryDir::NewFile> made = dir.Create(name);
    if (made || made.error().Errno() != EEXIST) return made;
  }
  return base::Fail(base::Errorf("open {}/.tmp-*: file exists", dir.PathOf(rel_dir)));
}

}  // namespace

base::Status BackupStoreFiles::Mkdir(std::string_view rel) const {
  base::Result<base::UniqueFd> made = dir_.Mkdir(rel);
  if (!made) return base::Fail(made.error());
  // No valid descriptor means the folder was already there, so the hook runs only on folders made
  // by this call.
  if (!made->valid() || !own_) return {};
  return own_(dir_, made->get(), dir_.PathOf(rel));
}

base::Status BackupStoreFiles::Save(std::string_view target, const http::BodySource& body,
                                    std::string_view digest) const {
  const std::string_view parent = parentOf(target);
  if (!parent.empty()) {
    if (base::Status made = Mkdir(parent); !made) return made;
  }
  base::Result<RepositoryDir::NewFile> temp = createTemp(dir_, parent);
  if (!temp) return base::Fail(temp.error());
  const std::string temp_path = dir_.PathOf(temp->name);
  // Each failure up to and including the rename ends here. The result of the removal is dropped so
  // that the caller sees the error that stopped the save.
  auto abandon = [&](base::Error error) -> base::Status {
    temp->fd.Close();
    (void)dir_.Remove(temp->name);
    return base::Fail(std::move(error));
  };

  // Streamed: an object is never held in memory, whatever its size; its digest is taken on the
  // way, so a damaged upload never takes the name of the object it should have been.
  crypto::Sha256Hasher hasher;
  std::array<char, 256 * 1024> buffer;
  while (body) {
    base::Result<size_t> n = body(buffer);
    if (!n) return abandon(n.error());
    // A read of zero bytes is the end of the body. A body that yields nothing at all still saves
    // an empty file.
    if (*n == 0) break;
    std::string_view piece(buffer.data(), *n);
    if (!digest.empty()) hasher.Update(piece);
    if (base::Status written = dir_.Write(*temp, piece); !written) return abandon(written.error());
  }
  if (!digest.empty() && !crypto::ConstantTimeEqual(crypto::HexEncode(hasher.Finish()), digest)) {
    return abandon(base::Error(kErrObjectMismatch));
  }
  // The hook runs before the rename, so the object has its owner from the moment its name appears.
  if (own_) {
    if (base::Status owned = own_(dir_, temp->fd.get(), temp_path); !owned) {
      return abandon(owned.error());
    }
  }
  if (base::Status finished = dir_.Finish(*temp); !finished) return abandon(finished.error());
  if (base::Status renamed = dir_.Rename(temp->name, target); !renamed) {
    return abandon(renamed.error());
  }
  // By now the temporary name is gone, so a failed flush is returned as it is, without abandon.
  return dir_.SyncDir(parent);
}

base::Result<std::vector<BackupStoreEntry>> ListObjects(const RepositoryDir& dir,
                                                        std::string_view type) {
  base::Result<std::vector<std::string>> where = places(dir, type);
  if (!where) return base::Fail(where.error());
  std::vector<BackupStoreEntry> listed;
  for (const std::string& place : *where) {
    base::Result<std::vector<RepositoryEntry>> entries = dir.List(place);
    if (!entries) return base::Fail(entries.error());
    for (const RepositoryEntry& entry : *entries) {
      // This drops temporary files, whose names are not object names, and entries that are not
      // regular files.
      if (entry.kind != RepositoryEntryKind::kFile || !IsBackupObjectName(entry.name)) continue;
      listed.push_back({entry.name, entry.size});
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
      // Doubled braces are fmt's escape for a literal one: name "ab" with size 5 becomes
      // {"name":"ab","size":5}.
      out += fmt::format("{{\"name\":\"{}\",\"size\":{}}}", entries[i].name, entries[i].size);
    } else {
      out += fmt::format("\"{}\"", entries[i].name);
    }
  }
  out += "]\n";
  return out;
}

base::Result<bool> HoldsObjectsWithoutConfig(const RepositoryDir& dir) {
  base::Result<RepositoryEntryKind> config = dir.Kind("config");
  if (!config) return base::Fail(config.error());
  // A config of whatever kind, even one that is not a regular file, counts as present here.
  if (*config != RepositoryEntryKind::kMissing) return false;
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
