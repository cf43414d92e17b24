// Copies through a buffer; the copy gets the access of its folder.
#include <filesystem>
#include <string>

#include "agent/host/service/install_files.h"
#include "base/input_file.h"
#include "base/output_file.h"

namespace pelmor::host {

// Fills `to` directly, without a temporary name, so an error midway can leave it shortened or
// partly written. A caller that needs the old file kept whole uses installFile.
base::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  const std::string folder = std::filesystem::path(to).parent_path().string();
  if (base::Status made = atomicfile::internal::systemFilesystem().mkdirAll(folder, 0755); !made) {
    return made;
  }
  base::Result<base::InputFile> in = base::InputFile::Open(from);
  if (!in) return base::Fail(in.error());
  base::Result<base::OutputFile> out =
      base::OutputFile::Open(to, {.mode = base::OutputFile::Mode::kTruncate,
                                  .perm = static_cast<uint32_t>(mode),
                                  .no_follow = true});
  if (!out) return base::Fail(out.error());
  // One buffer of 1 MiB serves every round, so memory use does not grow with the file.
  std::string buffer(size_t{1} << 20, '\0');
  while (true) {
    base::Result<size_t> n = in->Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(n.error());
    // A read of zero bytes marks the end of the source.
    if (*n == 0) break;
    if (base::Status w = out->Write(std::string_view(buffer.data(), *n)); !w) return w;
  }
  // Returned rather than left to the destructor, so that a failure on closing reaches the caller.
  return out->Close();
}

}  // namespace pelmor::host
