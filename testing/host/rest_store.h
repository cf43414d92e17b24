// The host's backup store for tests: a repository folder of the test's own served by
// host::BackupStore over HTTP, as the agent serves the household's backup folder to the guest.
#pragma once

#include <memory>
#include <string>

#include "agent/host/backup/backup_store.h"
#include "base/error.h"
#include "base/task_group.h"
#include "testing/temp_dir.h"

namespace pelmor::http {
class Server;
}

namespace pelmor::testing {

class RestStore {
 public:
  // Listens on 127.0.0.1 of this machine, or of the network namespace `netns` when given (where
  // QEMU's user network takes a guest's calls to its host address), and answers `client` alone.
  static base::Result<std::unique_ptr<RestStore>> Start(const std::string& netns = "",
                                                        const std::string& client = "127.0.0.1");
  ~RestStore();

  // The repository URL with the store's credentials, for a caller that reaches the store at
  // `host` (its own loopback when empty).
  std::string URL(const std::string& host = "") const;
  // The number of keys the repository holds.
  size_t Keys() const;
  std::string Folder() const { return dir_.Path("repo"); }

 private:
  RestStore() = default;

  TempDir dir_;
  host::BackupStore store_;
  std::unique_ptr<http::Server> server_;
  std::string port_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

}  // namespace pelmor::testing
