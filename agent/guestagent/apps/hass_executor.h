// The guest agent's executor as Home Assistant's adapter sees it.
#pragma once

#include "agent/guestagent/core/executor.h"
#include "agent/hass/executor.h"

namespace pelmor::guestagent::internal {

// Lets the Home Assistant client run on a guest agent executor without knowing that type. It keeps
// nothing but the reference, so the verbs make a new one for each call.
class HassExecutor : public ::pelmor::hass::Executor {
 public:
  explicit HassExecutor(guestagent::Executor& inner) : inner_(inner) {}

  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Result<std::string> ReadBeneath(const std::string& root, const std::string& relative,
                                        size_t max_bytes) override;
  base::Result<::pelmor::hass::FileInfo> Stat(const std::string& path) override;
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;

 private:
  // Borrowed, not owned: the wrapped executor must outlive this object. The verbs ensure that by
  // keeping the adapter on their own stack.
  guestagent::Executor& inner_;
};

}  // namespace pelmor::guestagent::internal
