/*
 * Passes each call on to the wrapped guest agent executor and returns its answer as it is, so the
 * Home Assistant client works on the same files and commands as the verb that called it. Stat is
 * the exception, since each side has its own FileInfo type.
 */
#include "agent/guestagent/apps/hass_executor.h"

namespace pelmor::guestagent::internal {

base::Result<std::string> HassExecutor::ReadFile(const std::string& path) {
  return inner_.ReadFile(path);
}

base::Result<std::string> HassExecutor::ReadBeneath(const std::string& root,
                                                    const std::string& relative, size_t max_bytes) {
  return inner_.ReadBeneath(root, relative, max_bytes);
}

base::Result<::pelmor::hass::FileInfo> HassExecutor::Stat(const std::string& path) {
  base::Result<FileInfo> info = inner_.Stat(path);
  if (!info) return base::Fail(info.error());
  // Copies the size alone; a further field that the client comes to need has to be carried over
  // here too.
  return ::pelmor::hass::FileInfo{info->size};
}

base::Result<std::vector<std::string>> HassExecutor::ListDir(const std::string& path) {
  return inner_.ListDir(path);
}

base::RunResult HassExecutor::Run(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  return inner_.Run(ctx, program, args);
}

base::Status HassExecutor::ReplaceFile(const std::string& path, std::string_view data,
                                       mode_t mode) {
  return inner_.ReplaceFile(path, data, mode);
}

}  // namespace pelmor::guestagent::internal
