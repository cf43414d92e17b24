// The Windows registry, for the settings Windows keeps there (the host's zone, network and
// install settings): read and write one value at a time under the local machine's hive or the
// users' hive. The system's registry is Windows' own; tests use the fake in testing/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmor::registry {

enum class RegistryRoot {
  kLocalMachine,  // HKEY_LOCAL_MACHINE
  kUsers,         // HKEY_USERS (a user's own hive under its SID)
};

// One value, of the kinds the agent reads and writes.
struct RegistryValue {
  enum class Kind { kString, kExpandString, kMultiString, kDword, kQword, kBinary };
  Kind kind = Kind::kString;
  std::string text;                  // kString, kExpandString (UTF-8)
  std::vector<std::string> strings;  // kMultiString
  uint64_t number = 0;               // kDword, kQword
  std::string bytes;                 // kBinary

  static RegistryValue String(std::string text) {
    RegistryValue value;
    value.text = std::move(text);
    return value;
  }
  static RegistryValue Dword(uint32_t number) {
    RegistryValue value;
    value.kind = Kind::kDword;
    value.number = number;
    return value;
  }
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The value `name` of the key `path` ("SYSTEM\\CurrentControlSet\\..."). A missing key or value
  // answers IsNotExist; errors read "registry: read HKLM\\PATH\\NAME: ...".
  virtual base::Result<RegistryValue> Read(RegistryRoot root, const std::string& path,
                                           const std::string& name) = 0;
  // The names of the key's subkeys, in the registry's order. A missing key answers IsNotExist;
  // errors read "registry: list HKLM\\PATH: ...".
  virtual base::Result<std::vector<std::string>> Subkeys(RegistryRoot root,
                                                         const std::string& path) = 0;
  // Sets the value, creating the key and its missing parents; errors read "registry: write ...".
  virtual base::Status Write(RegistryRoot root, const std::string& path, const std::string& name,
                             const RegistryValue& value) = 0;
  // Deletes the value `name` of the key `path`. A missing key or value answers IsNotExist;
  // errors read "registry: delete HKLM\\PATH\\NAME: ...".
  virtual base::Status DeleteValue(RegistryRoot root, const std::string& path,
                                   const std::string& name) = 0;
  // Deletes the key `path` with its values and every key below it. A missing key answers
  // IsNotExist; errors read "registry: delete HKLM\\PATH: ...".
  virtual base::Status DeleteKey(RegistryRoot root, const std::string& path) = 0;
};

// "HKLM\\PATH\\NAME" or "HKU\\PATH\\NAME", for messages; a key alone without its NAME when
// `name` is empty.
std::string RegistryName(RegistryRoot root, const std::string& path, const std::string& name);

// Windows' own registry (the Windows build only).
Registry& SystemRegistry();

}  // namespace pelmor::registry
