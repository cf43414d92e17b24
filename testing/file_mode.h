// File modes in tests: reading them, and a umask for the length of a test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace pelmor::testing {

// The permission bits of the file at `path` (links followed); a test failure when it is missing.
mode_t ModeOf(const std::string& path);

// Sets the process's umask, and restores the previous one when the object goes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace pelmor::testing
