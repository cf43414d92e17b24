// An output stream buffer that a task writes to while the test waits for a text to appear in it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <string>

#include "base/time.h"

namespace pelmor::testing {

class WatchedBuf : public std::streambuf {
 public:
  std::string Text();
  // Whether the text holds `want` before `within` passes.
  bool WaitFor(const std::string& want, base::Duration within);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

}  // namespace pelmor::testing
