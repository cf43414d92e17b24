// An in-memory guest system for the guest agent's tests: files and folders in a map, commands
// answered by a ScriptedRunner, the host name and addresses recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "testing/scripted_runner.h"

namespace pelmor::testing {

class FakeExecutor : public guestagent::Executor {
 public:
  // Commands: argv is the program followed by its arguments.
  ScriptedRunner runner;

  // A file with `content` (its folders made on the way) and the given mode bits.
  void AddFile(const std::string& path, std::string content, mode_t mode = 0644);
  void AddDir(const std::string& path);
  // A block device node (Stat reports it as one); a scripted command that makes one calls this.
  void AddBlockDevice(const std::string& path);
  // A symbolic link at `path` pointing at `target`; reads and Stat see no file there.
  void AddSymlink(const std::string& path, std::string target);
  // The link's target, or nullopt when `path` is no link.
  std::optional<std::string> Symlink(const std::string& path) const;
  void AddAddrs(const std::string& device, std::vector<std::string> addrs);
  // The next reads or writes of `path` fail with `error` until cleared with std::nullopt.
  void FailRead(const std::string& path, std::optional<base::Error> error);
  void FailWrite(const std::string& path, std::optional<base::Error> error);
  void FailSethostname(std::optional<base::Error> error);

  // The file's content, or nullopt when there is none.
  std::optional<std::string> File(const std::string& path) const;
  // The file's permission bits, or nullopt when there is none.
  std::optional<mode_t> Mode(const std::string& path) const;
  // The paths ReplaceFile wrote, in order: the writes a reader can never see half done.
  std::vector<std::string> Replacements() const;
  // The host names set, in order.
  std::vector<std::string> Hostnames() const;

  base::Result<std::string> ReadFile(const std::string& path) override;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status Sethostname(const std::string& name) override;
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  base::Result<std::vector<std::string>> IPv4Addrs(const std::string& device) override;
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override;
  base::Result<guestagent::FileInfo> Stat(const std::string& path) override;
  base::Result<guestagent::FileInfo> Lstat(const std::string& path) override;
  // Removes a file, link or device node (a scripted `rm` calls it too); FailWrite applies.
  base::Status Remove(const std::string& path) override;
  // The file takes `mode` whether it was there or not; FailWrite applies as to WriteFile.
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;
  // Both refuse (ELOOP) a path on which a link lies between `root` and the last element; a link
  // at the end is removed, and fails a read.
  base::Status RemoveBeneath(const std::string& root, const std::string& relative) override;
  base::Result<std::string> ReadBeneath(const std::string& root, const std::string& relative,
                                        size_t max_bytes = 1 << 20) override;
  // Swaps the two trees (files, folders and links at and below each path); ENOENT when either
  // is missing. FailWrite of either path applies.
  base::Status Exchange(const std::string& a, const std::string& b) override;

 private:
  bool ExistsLocked(const std::string& path) const;
  // ELOOP when a link lies on `relative`'s way below `root` (its last element excluded).
  base::Status CheckBeneathLocked(const std::string& root, const std::string& relative) const;
  struct Entry {
    std::string content;
    mode_t mode = 0;
  };
  void MakeDirsLocked(const std::string& path);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> files_;
  std::set<std::string> dirs_{"/"};
  std::set<std::string> block_devices_;
  std::vector<std::string> replacements_;
  std::map<std::string, std::string> links_;
  std::map<std::string, std::vector<std::string>> addrs_;
  std::map<std::string, base::Error> read_errors_;
  std::map<std::string, base::Error> write_errors_;
  std::optional<base::Error> hostname_error_;
  std::vector<std::string> hostnames_;
};

}  // namespace pelmor::testing
