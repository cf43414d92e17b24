// Every file, command and network query of the guest agent goes through Executor, so that the
// verbs' logic runs against a fake in tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/guestfirmware/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::guestagent {

// What Stat tells of a file (symbolic links followed).
struct FileInfo {
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits, as stat(2)'s st_mode
  base::Time mtime = base::kZeroTime;
  dev_t device = 0;  // with `inode`, which file this is: two paths that agree name one file
  ino_t inode = 0;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
};

// The frame transport's four primitives and three of the agent's own. Safe for concurrent use.
class Executor : public guestfirmware::Executor {
 public:
  // The device's global IPv4 addresses in CIDR text, in the interface's order; loopback and
  // link-local addresses are left out.
  virtual base::Result<std::vector<std::string>> IPv4Addrs(const std::string& device) = 0;
  // The folder's entries in name order, without names that begin with a dot.
  virtual base::Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // As Stat, but a symbolic link is described itself (S_ISLNK), not followed.
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Removes a file or link (not a folder); a missing one fails with ENOENT.
  virtual base::Status Remove(const std::string& path) = 0;
  // Removes the file or link `relative` names inside the folder `root`, resolving it without
  // leaving `root` and without following any link on the way, so that links an app planted in
  // its own data never lead outside it. A link at the end is removed itself; a missing file is
  // success; a folder fails, as `rm -f` does.
  virtual base::Status RemoveBeneath(const std::string& root, const std::string& relative) = 0;
  // Reads the regular file `relative` names inside `root`, resolved as RemoveBeneath resolves
  // it: a link anywhere on the way fails the read, and so do a FIFO or device (at once) and a
  // file longer than max_bytes (EFBIG).
  virtual base::Result<std::string> ReadBeneath(const std::string& root,
                                                const std::string& relative,
                                                size_t max_bytes = 1 << 20) = 0;
  // Replaces the file whole, with exactly `mode` from the first byte on: a new temporary file
  // beside it, created exclusively and never through a link, is written, flushed and renamed
  // over it. Missing parent folders are made (0755). A reader sees the old file or the new one,
  // and one that opened the old file never sees the new content. For secrets.
  virtual base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  // Swaps what the two paths name in one step (renameat2 with RENAME_EXCHANGE), so that no
  // moment exists at which either name is missing. Both must exist on one file system.
  virtual base::Status Exchange(const std::string& a, const std::string& b) = 0;
  // As Run, with standard output alone in `output` and standard error in `error_output`: for a
  // command whose output is parsed while it may warn on standard error. An executor without
  // separate streams answers as Run does.
  virtual base::RunResult RunSeparate(const base::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
    return Run(ctx, program, args);
  }
};

// The executor over this machine's operating system; stateless.
class OsExecutor : public Executor {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status Sethostname(const std::string& name) override;
  base::Status WriteFile(const std::string& path, std::string_view data) override;
  base::Result<std::vector<std::string>> IPv4Addrs(const std::string& device) override;
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;
  base::Status Exchange(const std::string& a, const std::string& b) override;
  base::Status RemoveBeneath(const std::string& root, const std::string& relative) override;
  base::Result<std::string> ReadBeneath(const std::string& root, const std::string& relative,
                                        size_t max_bytes = 1 << 20) override;
  base::RunResult RunSeparate(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) override;

 private:
  guestfirmware::OsExecutor primitives_;
};

// Runs a command and turns its failure into one sentence; made per request.
using RunCheckedFunc =
    std::function<base::Status(const std::string& command, const std::vector<std::string>& args)>;

// A runner over `executor` under `ctx`: the output is dropped on success; a failure reads
// "<command> <args joined by spaces>: <error>: <trimmed output>", without the last part when
// the output is blank.
RunCheckedFunc MakeRunChecked(const base::Context& ctx, Executor& executor);

}  // namespace pelmor::guestagent
