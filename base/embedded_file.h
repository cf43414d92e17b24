// A file carried inside the program, as pelmor_embed_folder (cmake/pelmor.cmake) lays it down.
#pragma once

#include <string_view>

namespace pelmor::base {

struct EmbeddedFile {
  std::string_view name;  // the file's name in its folder
  std::string_view data;  // its bytes
};

}  // namespace pelmor::base
