/*
 * Looks up and sets variables either in the real process environment, under one process-wide lock,
 * or in a private map that takes no lock.
 */
#include "agent/host/core/environment.h"

#include <cstdlib>
#include <mutex>

#include "base/setenv.h"

namespace pelmor::host {

namespace {

std::mutex& EnvironmentLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<std::string> ProcessEnvironment::Lookup(std::string_view name) const {
  std::lock_guard lock(EnvironmentLock());
  // The name is copied because a string_view need not end in the NUL that getenv expects.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Copied while the lock is held, since a later Set may invalidate getenv's pointer.
  return std::string(value);
}

void ProcessEnvironment::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(EnvironmentLock());
  (void)base::Setenv(std::string(name), std::string(value));
}

std::optional<std::string> MapEnvironment::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnvironment::Set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
}

}  // namespace pelmor::host
