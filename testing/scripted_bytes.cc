/*
 * Serves reads from a shared queue, whole or not at all; the list overload copies its bytes into a
 * queue of its own.
 */
#include "testing/scripted_bytes.h"

namespace pelmor::testing {

ByteSource ScriptedBytes(std::shared_ptr<std::deque<uint8_t>> left, int* read) {
  // Copies of the returned source share one queue, so each goes on where another stopped.
  return [left = std::move(left), read](std::span<uint8_t> out) -> base::Status {
    if (left->size() < out.size()) return base::Fail(base::Error("short read"));
    for (uint8_t& b : out) {
      b = left->front();
      left->pop_front();
    }
    if (read != nullptr) *read += static_cast<int>(out.size());
    return {};
  };
}

ByteSource ScriptedBytes(const std::vector<uint8_t>& bytes, int* read) {
  return ScriptedBytes(std::make_shared<std::deque<uint8_t>>(bytes.begin(), bytes.end()), read);
}

}  // namespace pelmor::testing
