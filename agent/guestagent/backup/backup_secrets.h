// One backup operation's secrets in a private folder of its own under /run/pelmor: the household
// key, an adoption's given key and the repository location, which carries the backup store's
// credentials. A run, a restore and an adoption may overlap, so none shares a file with another;
// the folder goes on every way out, also when a stop ends the operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

class BackupSecrets {
 public:
  // Makes the folder (mode 0700, through `mktemp -d`); its failure is the runner's.
  static base::Result<std::unique_ptr<BackupSecrets>> Make(const base::Context& ctx,
                                                           Executor& executor);
  // Removes the folder and everything in it under a context no stop cancels.
  ~BackupSecrets();
  BackupSecrets(const BackupSecrets&) = delete;
  BackupSecrets& operator=(const BackupSecrets&) = delete;

  // Writes `bytes` to `name` in the folder with mode 0600 from its creation on; fails with
  // "write %s: %w". Returns the file's path.
  base::Result<std::string> Write(std::string_view name, std::string_view bytes);
  // Writes the repository file restic reads the location from: "rest:" and the URL. It is handed
  // over with --repository-file only, so it never stands in a command line, a log or an error.
  base::Result<std::string> WriteRepository(std::string_view url);

  const std::string& dir() const { return dir_; }

 private:
  BackupSecrets(const base::Context& ctx, Executor& executor, std::string dir)
      : ctx_(ctx), executor_(executor), dir_(std::move(dir)) {}
  const base::Context& ctx_;
  Executor& executor_;
  std::string dir_;
};

// The household key and the repository location written into a fresh private folder, for the
// files restic is handed. Fails with "no repository key: %w" when the volume holds no key.
struct OpenedRepository {
  std::unique_ptr<BackupSecrets> secrets;
  std::string repository;  // the repository file
  std::string password;    // the household key's file
};
base::Result<OpenedRepository> OpenRepository(const base::Context& ctx, Executor& executor,
                                              const std::string& repository, const base::Logf& log);

// "http://" or "https://" exactly: the only repositories the operations accept. Otherwise
// "the repository is not a REST URL: %q", naming it without its credentials.
base::Status CheckRestURL(std::string_view repository);
// The location with any user and password left out ("scheme://host/..."): how a refusal names
// a repository, since the location carries the store's credentials.
std::string WithoutCredentials(std::string_view repository);

// Runs restic with the repository and password files first, then `args`: "--repository-file",
// REPO, "--password-file", PASSWORD, "--no-cache". A failure reads "restic ARGS: ERROR: OUTPUT"
// (the trimmed combined output); the output is returned either way for the caller to read.
struct ResticResult {
  std::string output;
  base::Status status;
};
ResticResult runRestic(const base::Context& ctx, Executor& executor, const std::string& repository,
                       const std::string& password, std::vector<std::string> args);
// As runRestic with standard output alone in `output` (standard error only in the failure).
ResticResult runResticOutput(const base::Context& ctx, Executor& executor,
                             const std::string& repository, const std::string& password,
                             std::vector<std::string> args);

}  // namespace pelmor::guestagent::internal
