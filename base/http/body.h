// Streamed message bodies: a source that fills a buffer piece by piece.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace pelmor::http {

// Fills `buffer` with the next bytes of a body and returns how many; 0 means the end.
using BodySource = std::function<base::Result<size_t>(std::span<char> buffer)>;

// "http: request body too large", as Go's MaxBytesReader.
inline constexpr base::Sentinel kErrBodyTooLarge{"http: request body too large"};

// Reads a whole body; more than `limit` bytes (when limit >= 0) fails with kErrBodyTooLarge.
// An empty source is an empty body.
base::Result<std::string> ReadAll(const BodySource& source, int64_t limit = -1);

// A source over a string it owns.
BodySource StringSource(std::string text);

}  // namespace pelmor::http
