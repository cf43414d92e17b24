/*
 * Moving hands the handle over and leaves -1 behind, so the moved-from object has nothing to close
 * when it is destroyed.
 */
#include "base/input_file.h"

#include <utility>

namespace pelmor::base {

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InputFile::~InputFile() { close(); }

}  // namespace pelmor::base
