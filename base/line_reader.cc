#include "base/line_reader.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace pelmor::base {

LineReader::LineReader(Connection& conn, size_t start_buffer, size_t max_buffer)
    : conn_(conn), max_buffer_(max_buffer), buffer_(std::min(start_buffer, max_buffer)) {}

Result<std::string> LineReader::Next(const Context& ctx) {
  if (failed_) return Fail(*failed_);
  for (;;) {
    const char* data = buffer_.data() + start_;
    if (const void* nl = std::memchr(data, '\n', end_ - start_); nl != nullptr) {
      size_t length = static_cast<const char*>(nl) - data;
      start_ += length + 1;
      if (length > 0 && data[length - 1] == '\r') --length;
      return std::string(data, length);
    }
    if (ended_) {
      if (start_ == end_) break;
      size_t length = end_ - start_;
      start_ = end_;
      if (data[length - 1] == '\r') --length;
      return std::string(data, length);
    }
    // As bufio.Scanner: keep the partial line at the front, and grow only a full buffer; a
    // full buffer of the largest size holds no whole line.
    if (start_ > 0) {
      std::memmove(buffer_.data(), data, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) {
      if (buffer_.size() >= max_buffer_) {
        failed_ = Error(kErrLineTooLong);
        break;
      }
      buffer_.resize(std::min(buffer_.size() * 2, max_buffer_));
    }
    Result<size_t> n =
        conn_.Read(ctx, std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
    if (!n) {
      // As at the end of the stream, a partial line still counts; the error comes after it.
      read_error_ = n.error();
      ended_ = true;
      continue;
    }
    if (*n == 0) ended_ = true;
    end_ += *n;
  }
  if (!failed_) failed_ = read_error_.value_or(Error(kErrEOF));
  return Fail(*failed_);
}

}  // namespace pelmor::base
