/*
 * Hands restic its key and repository location through files in a folder made for one operation.
 * OpenRepository fetches the key, makes the folder and writes both files; the two paths then go to
 * runRestic or runResticOutput, which build the same leading arguments and shape failures through
 * the same helper. The BackupSecrets destructor removes the folder, so the paths are of use only
 * while that object lives.
 */
#include "agent/guestagent/backup/backup_secrets.h"

#include "agent/guestagent/storage/backup_key.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr char kRunDir[] = "/run/pelmor";

std::vector<std::string> resticArgs(const std::string& repository, const std::string& password,
                                    std::vector<std::string> args) {
  std::vector<std::string> all = {"--repository-file", repository, "--password-file", password,
                                  "--no-cache"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return all;
}

// `explanation` must not view into `result`: the braces are evaluated left to right, so the output
// has already been moved out when CommandError reads the explanation. Both callers pass a string
// of their own.
ResticResult finish(const std::vector<std::string>& args, base::RunResult result,
                    std::string_view explanation) {
  if (result.ok()) return {std::move(result.output), {}};
  std::vector<std::string> argv = {"restic"};
  argv.insert(argv.end(), args.begin(), args.end());
  return {std::move(result.output),
          base::Fail(base::CommandError(argv, result.status.error(), explanation))};
}

}  // namespace

base::Result<std::unique_ptr<BackupSecrets>> BackupSecrets::Make(const base::Context& ctx,
                                                                 Executor& executor) {
  RunCheckedFunc run = MakeRunChecked(ctx, executor);
  // mktemp does not create the parent given with -p, so this has to come first; with -p, mkdir
  // also succeeds when the folder is already there.
  if (base::Status made = run("mkdir", {"-p", kRunDir}); !made) return base::Fail(made.error());
  const std::vector<std::string> args = {"-d", "-p", kRunDir, "backup-secrets.XXXXXXXX"};
  base::RunResult made = executor.Run(ctx, "mktemp", args);
  std::vector<std::string> argv = {"mktemp"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Result<std::string> dir = base::CheckedOutput(argv, made);
  if (!dir) return base::Fail(dir.error());
  // mktemp ends its line with a newline, which would otherwise become part of every file path and
  // of the final rm.
  std::string path(base::TrimSpace(*dir));
  return std::unique_ptr<BackupSecrets>(new BackupSecrets(ctx, executor, std::move(path)));
}

// Uses ctx_ and executor_, which are held by reference, so both must outlive this object. The
// result is dropped because a destructor has no one to report it to.
BackupSecrets::~BackupSecrets() {
  (void)executor_.Run(base::WithoutCancel(ctx_), "rm", {"-rf", dir_});
}

base::Result<std::string> BackupSecrets::Write(std::string_view name, std::string_view bytes) {
  std::string path = dir_ + "/" + std::string(name);
  if (base::Status written = executor_.ReplaceFile(path, bytes, 0600); !written) {
    return base::Fail(base::Wrapf(written.error(), "write {}", path));
  }
  return path;
}

base::Result<std::string> BackupSecrets::WriteRepository(std::string_view url) {
  return Write("repository", "rest:" + std::string(url));
}

base::Result<OpenedRepository> OpenRepository(const base::Context& ctx, Executor& executor,
                                              const std::string& repository,
                                              const base::Logf& log) {
  base::Result<std::string> key = backupKey(ctx, executor, log);
  if (!key) return base::Fail(base::Wrapf(key.error(), "no repository key"));
  // Made only once the key is in hand, so a missing key leaves no folder behind. From here on,
  // each early return destroys `secrets` and with it whatever was already written.
  base::Result<std::unique_ptr<BackupSecrets>> secrets = BackupSecrets::Make(ctx, executor);
  if (!secrets) return base::Fail(secrets.error());
  base::Result<std::string> password = (*secrets)->Write("password", *key);
  if (!password) return base::Fail(password.error());
  base::Result<std::string> repo = (*secrets)->WriteRepository(repository);
  if (!repo) return base::Fail(repo.error());
  return OpenedRepository{std::move(*secrets), *repo, *password};
}

base::Status CheckRestURL(std::string_view repository) {
  if (repository.starts_with("http://") || repository.starts_with("https://")) return {};
  return base::Fail(base::Errorf("the repository is not a REST URL: {}",
                                 base::Quote(WithoutCredentials(repository))));
}

std::string WithoutCredentials(std::string_view repository) {
  size_t scheme = repository.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = repository.find('/', start);
  size_t at = repository.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(repository);
  return std::string(repository.substr(0, start)) + std::string(repository.substr(at + 1));
}

ResticResult runRestic(const base::Context& ctx, Executor& executor, const std::string& repository,
                       const std::string& password, std::vector<std::string> args) {
  std::vector<std::string> all = resticArgs(repository, password, std::move(args));
  base::RunResult result = executor.Run(ctx, "restic", all);
  std::string explanation = result.output;
  return finish(all, std::move(result), explanation);
}

ResticResult runResticOutput(const base::Context& ctx, Executor& executor,
                             const std::string& repository, const std::string& password,
                             std::vector<std::string> args) {
  std::vector<std::string> all = resticArgs(repository, password, std::move(args));
  base::RunResult result = executor.RunSeparate(ctx, "restic", all);
  // An executor without separate streams leaves error_output empty: its output explains.
  std::string explanation = result.error_output.empty() ? result.output : result.error_output;
  return finish(all, std::move(result), explanation);
}

}  // namespace pelmor::guestagent::internal
