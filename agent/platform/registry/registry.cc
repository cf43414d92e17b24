/*
 * Joins hive prefix, path and value name with backslashes; a root other than kLocalMachine yields
 * HKU.
 */
#include "agent/platform/registry/registry.h"

namespace pelmor::platform {

std::string RegistryName(RegistryRoot root, const std::string& path, const std::string& name) {
  return (root == RegistryRoot::kLocalMachine ? "HKLM\\" : "HKU\\") + path + "\\" + name;
}

}  // namespace pelmor::platform
