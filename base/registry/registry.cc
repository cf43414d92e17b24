#include "base/registry/registry.h"

namespace pelmor::registry {

std::string RegistryName(RegistryRoot root, const std::string& path, const std::string& name) {
  return (root == RegistryRoot::kLocalMachine ? "HKLM\\" : "HKU\\") + path + "\\" + name;
}

}  // namespace pelmor::registry
