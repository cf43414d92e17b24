// The executor through which the dashboard reads Home Assistant's control token: it reads files
// and does nothing else, and it reads the token where this dashboard was told it is.
#pragma once

#include <string>

#include "agent/hass/executor.h"

namespace pelmor::dashboard {

class FileExec : public hass::Executor {
 public:
  explicit FileExec(std::string token) : token_(std::move(token)) {}

  // The guest's token path reads the configured token file; any other path is read as it is.
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Result<std::string> ReadBeneath(const std::string& root, const std::string& relative,
                                        size_t max_bytes) override;
  base::Result<hass::FileInfo> Stat(const std::string& path) override;
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;

 private:
  std::string token_;
};

}  // namespace pelmor::dashboard
