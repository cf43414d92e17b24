// A registry in memory for tests of code that reads and writes Windows' settings.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/registry/registry.h"

namespace pelmor::testing {

// Holds the values in one ordered map and keeps no record of keys: a key exists only while it, or
// a key below it, holds a value. Deleting the last such value therefore removes the key as well.
// Paths and names are compared exactly, including case. Missing values and keys are reported as
// ENOENT, and the mutex guards every operation.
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
  // The keys under `path` that hold a value, directly or further down, in name order.
  base::Result<std::vector<std::string>> Subkeys(registry::RegistryRoot root,
                                                 const std::string& path) override {
    std::lock_guard lock(mu_);
    // The trailing separator keeps siblings apart: for "App" the prefix is "App\", which "Apple\X"
    // doesn't start with.
    const std::string prefix = path + "\\";
    std::set<std::string> names;
    bool key = false;
    for (const auto& [at, value] : values_) {
      const std::string& held = std::get<1>(at);
      if (std::get<0>(at) != root) continue;
      // A key that has values but no subkeys gives an empty list, not ENOENT.
      if (held == path) key = true;
      if (!held.starts_with(prefix)) continue;
      key = true;
      const std::string below = held.substr(prefix.size());
      // Cuts to the next level only: listing "A" with a value held at "A\B\C" leaves "B\C" and
      // yields "B". Without a further separator find() returns npos and the whole rest is kept.
      // The set merges repeats, as when "A\B" holds values too.
      names.insert(below.substr(0, below.find('\\')));
    }
    if (!key) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(ENOENT), "registry: list {}",
                                    registry::RegistryName(root, path, "")));
    }
    return std::vector<std::string>(names.begin(), names.end());
  }
  base::Status Write(registry::RegistryRoot root, const std::string& path, const std::string& name,
                     const registry::RegistryValue& value) override {
    std::lock_guard lock(mu_);
    // Creates the value or overwrites it. The keys above need no creating, as the path alone
    // implies them.
    values_[{root, path, name}] = value;
    return {};
  }
  base::Status DeleteValue(registry::RegistryRoot root, const std::string& path,
                           const std::string& name) override {
    std::lock_guard lock(mu_);
    if (values_.erase({root, path, name}) == 0) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(ENOENT), "registry: delete {}",
                                    registry::RegistryName(root, path, name)));
    }
    return {};
  }
  // Every value of the key and of the keys below it; a key that holds none is missing.
  base::Status DeleteKey(registry::RegistryRoot root, const std::string& path) override {
    std::lock_guard lock(mu_);
    size_t erased = 0;
    for (auto it = values_.begin(); it != values_.end();) {
      const std::string& held = std::get<1>(it->first);
      // Takes the key itself and whatever lies below it, but not a sibling whose name merely
      // begins the same.
      if (std::get<0>(it->first) == root && (held == path || held.starts_with(path + "\\"))) {
        // erase() returns the next element; the old iterator is no longer valid.
        it = values_.erase(it);
        ++erased;
      } else {
        ++it;
      }
    }
    if (erased == 0) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(ENOENT), "registry: delete {}",
                                    registry::RegistryName(root, path, "")));
    }
    return {};
  }

 private:
  std::mutex mu_;
  // Ordered by root, then path, then value name.
  std::map<std::tuple<registry::RegistryRoot, std::string, std::string>, registry::RegistryValue>
      values_;
};

}  // namespace pelmor::testing
