// A random source that hands out chosen bytes, so that a test decides what a random pick sees.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace pelmor::testing {

using ByteSource = std::function<base::Status(std::span<uint8_t>)>;

// Fills each read from the front of `left` (which the test may refill meanwhile), counting the
// bytes handed out in `*read` when given; a read asking for more than is left fails with
// "short read" and takes nothing, as a source that ran dry.
ByteSource ScriptedBytes(std::shared_ptr<std::deque<uint8_t>> left, int* read = nullptr);
// The same over a fixed list.
ByteSource ScriptedBytes(const std::vector<uint8_t>& bytes, int* read = nullptr);

}  // namespace pelmor::testing
