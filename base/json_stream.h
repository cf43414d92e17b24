// Where the first JSON value of a stream ends, found as its bytes arrive.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace pelmor::base {

namespace json_internal {
class Scanner;
}  // namespace json_internal

// Go's Decoder.readValue over a stream read in pieces. Each byte is scanned once, whatever the
// pieces, so a reader that waits for a whole value costs time linear in its length.
class JsonValueEnd {
 public:
  JsonValueEnd();
  ~JsonValueEnd();
  JsonValueEnd(JsonValueEnd&&) noexcept;
  JsonValueEnd& operator=(JsonValueEnd&&) noexcept;

  // Scans the next bytes of the stream. The length of the first value, counted from the start of
  // the stream, once it is whole; nullopt while more bytes could complete it; Go's syntax error
  // when none can. Once answered, the answer stands.
  Result<std::optional<std::size_t>> Feed(std::string_view more);

  // The stream has ended: the length of the first value, or kErrEOF when only white space came,
  // kErrUnexpectedEOF when the value was cut short, or the syntax error.
  Result<std::size_t> Finish();

 private:
  std::unique_ptr<json_internal::Scanner> scan_;
  std::size_t fed_ = 0;
  bool non_space_ = false;
  std::optional<Result<std::size_t>> answer_;
};

}  // namespace pelmor::base
