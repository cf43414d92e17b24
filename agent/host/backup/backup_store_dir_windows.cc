#include "agent/host/backup/backup_store_dir.h"
#include "base/input_file.h"
#include "base/windows_pending.h"

namespace pelmor::host {
namespace {

// Opening beneath one folder's handle without following a link (NtCreateFile relative to it) is
// not built yet: no folder opens, so nothing below is ever reached through this half.
base::Error pending(const std::string& folder) {
  return base::NotBuiltForWindows("the backup store's folder " + folder);
}

}  // namespace

base::Status RepositoryDir::Examine(const std::string& folder) {
  if (base::Result<base::FileStat> info = base::Stat(folder); !info) {
    return base::Fail(info.error());
  }
  return {};
}

base::Result<RepositoryDir> RepositoryDir::Open(const std::string& folder) {
  return base::Fail(pending(folder));
}

std::string RepositoryDir::PathOf(std::string_view rel) const {
  if (rel.empty()) return folder_;
  return folder_ + "\\" + std::string(rel);
}

base::Result<RepositoryEntryKind> RepositoryDir::Kind(std::string_view) const {
  return base::Fail(pending(folder_));
}
base::Result<http::FileContent> RepositoryDir::Read(std::string_view) const {
  return base::Fail(pending(folder_));
}
base::Result<base::UniqueFd> RepositoryDir::Mkdir(std::string_view) const {
  return base::Fail(pending(folder_));
}
base::Result<RepositoryDir::NewFile> RepositoryDir::Create(std::string_view) const {
  return base::Fail(pending(folder_));
}
base::Status RepositoryDir::Write(const NewFile&, std::string_view) const {
  return base::Fail(pending(folder_));
}
base::Status RepositoryDir::Finish(NewFile&) const { return base::Fail(pending(folder_)); }
base::Status RepositoryDir::Rename(std::string_view, std::string_view) const {
  return base::Fail(pending(folder_));
}
base::Status RepositoryDir::Remove(std::string_view) const { return base::Fail(pending(folder_)); }
base::Result<std::vector<RepositoryEntry>> RepositoryDir::List(std::string_view) const {
  return base::Fail(pending(folder_));
}
base::Status RepositoryDir::SyncDir(std::string_view) const { return base::Fail(pending(folder_)); }
base::Status RepositoryDir::OwnLikeFolder(int, const std::string&) const {
  return base::Fail(pending(folder_));
}

}  // namespace pelmor::host
