// A registry in memory for tests of code that reads and writes Windows' settings.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "base/registry/registry.h"

namespace pelmor::testing {

class FakeRegistry final : public registry::Registry {
 public:
  base::Result<registry::RegistryValue> Read(registry::RegistryRoot root, const std::string& path,
                                             const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find({root, path, name});
    if (it == values_.end()) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(ENOENT), "registry: read {}",
                                    registry::RegistryName(root, path, name)));
    }
    return it->second;
  }
  base::Status Write(registry::RegistryRoot root, const std::string& path, const std::string& name,
                     const registry::RegistryValue& value) override {
    std::lock_guard lock(mu_);
    values_[{root, path, name}] = value;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::tuple<registry::RegistryRoot, std::string, std::string>, registry::RegistryValue>
      values_;
};

}  // namespace pelmor::testing
