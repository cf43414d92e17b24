// The guest agent's executor as the broker's, Mealie's and the Files app's adapters see it.
#pragma once

#include "agent/apps/executor.h"
#include "agent/guestagent/core/executor.h"

namespace pelmor::guestagent::internal {

class AdapterExecutor : public apps::Executor {
 public:
  explicit AdapterExecutor(guestagent::Executor& inner) : inner_(inner) {}

  base::Result<std::string> ReadFile(const std::string& path) override {
    return inner_.ReadFile(path);
  }
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    return inner_.Run(ctx, program, args);
  }
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override {
    return inner_.ReplaceFile(path, data, mode);
  }

 private:
  guestagent::Executor& inner_;
};

}  // namespace pelmor::guestagent::internal
