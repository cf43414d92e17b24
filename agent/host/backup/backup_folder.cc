/*
 * Works out which folder the backup uses, judges whether a folder may be chosen, and builds the
 * repository's address for the guest. The raw setting comes from the live cell or, failing that,
 * the configuration; a leading Documents mark is then replaced by the folder that
 * `refreshDocuments` last stored. These values are read anew on each call, so a change in the
 * cells takes effect without a restart. Checking a folder goes from the cheapest test to the only
 * one that writes.
 */
#include "agent/host/backup/backup_folder.h"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/backup/backup_store.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/platform/account_info.h"
#include "agent/platform/file_owner.h"
#include "base/crypto/random.h"
#include "base/input_file.h"
#include "base/quote.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {
namespace {

// Absolute and already in its shortest lexical form: no empty, "." or ".." part, no trailing
// separator.
bool isCleanAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // The root is the one clean path that ends in a separator, so it has to pass before the next
  // test.
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  // For "/a//b" the parts are "a" and then an empty one, which fails. After the last part `start`
  // is one past the size and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The names in `folder` other than "." and "..".
base::Result<std::vector<std::string>> listNames(const std::string& folder) {
  base::Result<std::vector<atomicfile::internal::Filesystem::Entry>> entries =
      atomicfile::internal::systemFilesystem().list(folder);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (const atomicfile::internal::Filesystem::Entry& e : *entries) names.push_back(e.name);
  return names;
}

// Keeps "/" from giving "//config". `dir` must not be empty, as its last character is read.
std::string joinPath(const std::string& dir, std::string_view name) {
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// Adds what can be read and passes over the rest, so a file that vanishes midway does not spoil
// the sum. Links are not followed: a link counts with its own size, and a loop of links can't trap
// the walk.
void addSizes(const base::Context& ctx, const std::string& dir, int64_t& total) {
  base::Result<std::vector<std::string>> names = listNames(dir);
  if (!names) return;
  std::vector<std::string> subdirs;
  for (const std::string& name : *names) {
    if (ctx.Done()) break;
    const std::string path = joinPath(dir, name);
    base::Result<base::FileStat> st = base::Lstat(path);
    if (!st) continue;
    if (st->kind == base::FileStat::Kind::kDir) {
      subdirs.push_back(path);
    } else {
      total += st->size;
    }
  }
  for (const std::string& sub : subdirs) {
    if (ctx.Done()) return;
    addSizes(ctx, sub, total);
  }
}

}  // namespace

// An empty text in the live cell is an answer, meaning off, and wins over the configuration. Only
// a cell that holds nothing falls back to `backup_dir`.
std::string rawBackupSetting(const Config& cfg) {
  if (cfg.backup != nullptr) {
    if (auto live = cfg.backup->live.load()) return *live;
  }
  return cfg.backup_dir;
}

std::string resolveBackupDir(const Config& cfg, std::string_view raw) {
  if (!raw.starts_with(kDocumentsMark) || cfg.backup == nullptr) return std::string(raw);
  const std::string docs = cfg.backup->docs.text();
  // While Documents is unknown the mark stays in the text, so the result is not empty and the
  // backup does not look turned off.
  if (docs.empty()) return std::string(raw);
  return docs + std::string(raw.substr(kDocumentsMark.size()));
}

std::string backupFolder(const Config& cfg) { return resolveBackupDir(cfg, rawBackupSetting(cfg)); }

std::string backupCandidateDir(const Config& cfg) {
  return cfg.backup != nullptr ? cfg.backup->candidate.text() : std::string();
}

// Both parts must be there with the right kind. An error while looking counts as no repository.
bool isResticRepository(const std::string& folder) {
  base::Result<base::FileStat> config = base::Stat(joinPath(folder, "config"));
  if (!config || config->kind != base::FileStat::Kind::kFile) return false;
  base::Result<base::FileStat> keys = base::Stat(joinPath(folder, "keys"));
  return keys && keys->kind == base::FileStat::Kind::kDir;
}

// Tries a real write, since permission bits alone don't tell about a full or read-only disk. The
// name is random and created exclusively, so no existing file is touched, and its leading dot
// keeps a leftover from making the folder look used. Failing to remove the file counts as a
// failure too.
base::Status probeWrite(const std::string& folder) {
  atomicfile::internal::Filesystem& fs = atomicfile::internal::systemFilesystem();
  const std::string name =
      joinPath(folder, fmt::format(".pelmor-check-{:016x}", crypto::RandomBits64()));
  base::Result<std::unique_ptr<atomicfile::internal::Handle>> file = fs.createExclusive(name, 0600);
  if (!file) return base::Fail(file.error());
  if (base::Status closed = (*file)->Close(); !closed) return closed;
  return fs.remove(name);
}

// The first obstacle is returned as a sentence for the person choosing. The write probe is last,
// so nothing is created in a folder that an earlier test refuses.
base::Status checkBackupFolder(const std::string& folder) {
  if (!isCleanAbsolute(folder)) {
    return base::Fail(base::Errorf("{} is not a full path to a folder (like /home/you/Backups)",
                                   base::Quote(folder)));
  }
  base::Result<base::FileStat> st = base::Stat(folder);
  if (!st) return base::Fail(base::Errorf("there is no folder at {}: create it first", folder));
  if (st->kind != base::FileStat::Kind::kDir)
    return base::Fail(base::Errorf("{} is not a folder", folder));
  if (base::Result<uint32_t> owner = platform::FileOwner(folder); !owner) {
    // Where the platform can't tell owners, this test is skipped; any other error refuses the
    // folder.
    if (!owner.error().Is(platform::kErrOwnerUnsupported)) {
      return base::Fail(base::Errorf("{}: {}", folder, owner.error()));
    }
  } else if (*owner == 0) {
    return base::Fail(base::Errorf(
        "{} belongs to root: choose a folder a person owns, like one in their home", folder));
  }
  base::Result<std::vector<std::string>> names = listNames(folder);
  if (!names) return base::Fail(base::Errorf("{} cannot be read: {}", folder, names.error()));
  bool visible = false;
  // Hidden entries don't count: a folder holding just ".cache" is as good as empty. One with
  // visible names passes only if it is already a repository.
  for (const std::string& n : *names) visible = visible || !n.starts_with('.');
  if (visible && !isResticRepository(folder)) {
    return base::Fail(base::Errorf(
        "{} already holds other files: choose an empty folder, or one that holds these backups",
        folder));
  }
  if (base::Status w = probeWrite(folder); !w) {
    return base::Fail(base::Errorf("{} cannot be written: {}", folder, w.error()));
  }
  return {};
}

void refreshDocuments(const Config& cfg, platform::AccountInfo& reader, const base::Logf& logf) {
  if (cfg.backup == nullptr || cfg.install_user.empty()) return;
  base::Result<std::string> now = reader.Documents(cfg.install_user);
  // A failed or empty reading leaves the last known folder in place, so the backup keeps its
  // target.
  if (!now || now->empty()) return;
  const std::string before = cfg.backup->docs.text();
  if (*now == before) return;
  // The cell changes first, so the running agent uses the new place even if the record can't be
  // saved; that failure is only logged.
  cfg.backup->docs.store(*now);
  if (base::Status s = updateBackupRecord(cfg, [&](backupRecord& r) { r.documents = *now; }); !s) {
    logf("backup: could not remember where Documents is: {}", s.error());
  }
  // Learning the folder for the first time is no move and is not logged.
  if (!before.empty()) {
    logf("backup: Documents moved from {} to {}; the backup folder follows it", before, *now);
  }
}

std::string privateLinkAddress(const Config& cfg) { return internal::bareIP(cfg.system_host_cidr); }

// The result contains the store's password, so it needs the same care as the password itself.
std::string backupRepositoryURL(const Config& cfg, bool candidate) {
  const std::string secret = cfg.backup != nullptr ? cfg.backup->store_secret : std::string();
  return BackupStoreURL(privateLinkAddress(cfg), secret, candidate);
}

// No folder, a missing one and a path that is not a folder all give 0.
base::Result<int64_t> folderSize(const base::Context& ctx, const std::string& folder) {
  if (folder.empty()) return 0;
  int64_t total = 0;
  if (base::Result<base::FileStat> st = base::Lstat(folder);
      st && st->kind != base::FileStat::Kind::kDir) {
    return 0;
  }
  addSizes(ctx, folder, total);
  // A walk that was cut short has only part of the sum, so the caller gets the context's error and
  // not a number that is too small.
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  return total;
}

}  // namespace pelmor::host
