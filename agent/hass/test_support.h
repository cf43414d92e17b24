// Shared by this folder's tests: an executor over an in-memory file table whose commands a test
// answers.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/hass/executor.h"
#include "base/strings.h"

namespace pelmor::hass::testing {

struct FakeFile {
  std::string data;
  mode_t mode = 0;
};

class FakeExecutor : public Executor {
 public:
  // Answers a command given as its words ("podman cp a b"); the default succeeds silently.
  std::function<base::RunResult(const std::vector<std::string>& argv)> on_run;
  // A path whose replacement fails with EACCES.
  std::string refuse_write;

  std::map<std::string, FakeFile> files;
  std::map<std::string, std::vector<std::string>> dirs;
  std::set<std::string> links;
  // Every command and every replaced file, in order: "run: <words>", "write: <path>".
  std::vector<std::string> log;

  base::Result<std::string> ReadFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(base::Error::FromErrno(ENOENT, "open", path));
    return it->second.data;
  }
  // Refused (ELOOP) when `relative` or a folder on its way is in `links`.
  base::Result<std::string> ReadBeneath(const std::string& root, const std::string& relative,
                                        size_t max_bytes) override {
    std::string walked = root;
    for (std::string_view part : base::Split(relative, "/")) {
      walked += "/" + std::string(part);
      std::lock_guard lock(mu_);
      if (links.contains(walked))
        return base::Fail(base::Error::FromErrno(ELOOP, "openat2", walked));
    }
    base::Result<std::string> data = ReadFile(root + "/" + relative);
    if (data && data->size() > max_bytes) {
      return base::Fail(base::Error::FromErrno(EFBIG, "read", root + "/" + relative));
    }
    return data;
  }
  base::Result<FileInfo> Stat(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(base::Error::FromErrno(ENOENT, "stat", path));
    return FileInfo{static_cast<int64_t>(it->second.data.size())};
  }
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = dirs.find(path);
    if (it == dirs.end()) return base::Fail(base::Error::FromErrno(ENOENT, "open", path));
    return it->second;
  }
  base::RunResult Run(const base::Context&, const std::string& program,
                      const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    {
      std::lock_guard lock(mu_);
      log.push_back("run: " + base::Join(argv, " "));
    }
    // `rm -f` removes what it names, whoever answers the command.
    if (argv.size() > 2 && argv[0] == "rm" && argv[1] == "-f") {
      std::lock_guard lock(mu_);
      for (size_t i = 2; i < argv.size(); ++i) files.erase(argv[i]);
    }
    if (on_run) return on_run(argv);
    return Ok();
  }
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override {
    std::lock_guard lock(mu_);
    log.push_back("write: " + path);
    if (path == refuse_write) return base::Fail(base::Error::FromErrno(EACCES, "open", path));
    files[path] = FakeFile{std::string(data), mode};
    return {};
  }

  static base::RunResult Ok(std::string output = "") {
    base::RunResult result;
    result.output = std::move(output);
    result.exit = base::ExitInfo::Exited(0);
    return result;
  }
  static base::RunResult Failed(std::string output) {
    base::RunResult result;
    result.output = std::move(output);
    result.exit = base::ExitInfo::Exited(1);
    result.status = base::Fail(base::ExitStatusError(result.exit));
    return result;
  }

 private:
  std::mutex mu_;
};

}  // namespace pelmor::hass::testing
