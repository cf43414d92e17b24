// A log sink that keeps the lines, for tests that check what a component logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace pelmor::testing {

// Collects every line logged through log(), prefixes included and without timestamps.
// Thread-safe; the Logf stays valid after the capture is gone.
class LogCapture {
 public:
  LogCapture();

  base::Logf log() const;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace pelmor::testing
