/*
 * Logged lines go to a mutex-guarded State that each Logf co-owns through its captured pointer, so
 * writing a line never touches the LogCapture object itself.
 */
#include "testing/log_capture.h"

namespace pelmor::testing {

LogCapture::LogCapture() : state_(std::make_shared<State>()) {}

base::Logf LogCapture::log() const {
  return base::Logf([state = state_](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

void LogCapture::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace pelmor::testing
