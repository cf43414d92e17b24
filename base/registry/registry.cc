/*
 * Builds the printable name of a registry key or value for use in messages.
 */
#include "base/registry/registry.h"

namespace pelmor::registry {

std::string RegistryName(RegistryRoot root, const std::string& path, const std::string& name) {
  std::string key = (root == RegistryRoot::kLocalMachine ? "HKLM\\" : "HKU\\") + path;
  return name.empty() ? key : key + "\\" + name;
}

}  // namespace pelmor::registry
