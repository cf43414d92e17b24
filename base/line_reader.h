// Lines read from a connection as Go's bufio.Scanner reads them, with
// a buffer that starts small and grows up to a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::base {

// A line that does not fit the largest buffer, with bufio.Scanner's text.
inline constexpr Sentinel kErrLineTooLong{"bufio.Scanner: token too long"};

// Reads "\n"-ended lines and drops one "\r" before the "\n"; a last line without one counts. A
// line and its ending must fit in `max_buffer` bytes. Not thread-safe: one reader.
class LineReader {
 public:
  LineReader(Connection& conn, size_t start_buffer, size_t max_buffer);

  // The next line; kErrEOF once the stream has ended, kErrLineTooLong, or the read's error.
  // Reading stops at the first error: later calls return it again.
  Result<std::string> Next(const Context& ctx);

 private:
  Connection& conn_;
  const size_t max_buffer_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // the unread bytes are buffer_[start_, end_)
  size_t end_ = 0;
  bool ended_ = false;               // no more bytes will come
  std::optional<Error> read_error_;  // why they stopped, when not the end of the stream
  std::optional<Error> failed_;      // returned by every call from now on
};

}  // namespace pelmor::base
