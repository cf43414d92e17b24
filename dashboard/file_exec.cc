/*
 * FileExec fills the hass::Executor interface with one working operation, ReadFile, which swaps
 * the control token's path for the configured one and reads from disk. Every other override
 * ignores its arguments and returns an error naming what is refused, so a caller reaching for more
 * gets a failure and no effect.
 */
#include "dashboard/file_exec.h"

#include "agent/hass/client.h"
#include "base/read_file.h"

namespace pelmor::dashboard {

base::Result<std::string> FileExec::ReadFile(const std::string& path) {
  // The match is on the exact string; another spelling of the token's path is read as given.
  return base::ReadFile(path == hass::kControlTokenPath ? token_ : path);
}

base::Result<std::string> FileExec::ReadBeneath(const std::string&, const std::string&, size_t) {
  return base::Fail(base::Error("dashboard: does not read an app's data"));
}

base::Result<hass::FileInfo> FileExec::Stat(const std::string&) {
  return base::Fail(base::Error("dashboard: does not look at files beyond reading them"));
}

base::Result<std::vector<std::string>> FileExec::ListDir(const std::string&) {
  return base::Fail(base::Error("dashboard: does not list directories"));
}

base::RunResult FileExec::Run(const base::Context&, const std::string&,
                              const std::vector<std::string>&) {
  base::RunResult result;
  result.status = base::Fail(base::Error("dashboard: does not run commands"));
  return result;
}

base::Status FileExec::ReplaceFile(const std::string&, std::string_view, mode_t) {
  return base::Fail(base::Error("dashboard: does not write files through the executor"));
}

}  // namespace pelmor::dashboard
