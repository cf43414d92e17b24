// The regular files of a tar archive (ustar, with the PAX and GNU long-name extensions Go's
// writer may use), as restic's `dump --archive tar` and the release's bundles are written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::base {

struct TarFile {
  std::string name;     // the path in the archive
  std::string content;  // at most the cap given to TarFiles
};

// Walks the archive entry by entry and keeps the regular files, each cut at `cap` bytes. A
// header that cannot be read, or an entry that runs past the end, ends the walk, keeping what
// was found before it.
std::vector<TarFile> TarFiles(std::string_view archive, size_t cap);

}  // namespace pelmor::base
