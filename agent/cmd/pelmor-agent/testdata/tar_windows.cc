// The install test's tar.exe, for Wine, which has none where Windows 10 and 11 have bsdtar:
//   tar -xf ARCHIVE -C FOLDER
// the one form the install runs, on the project's own tar reader. Regular files land under
// FOLDER with their folders made; anything else of the archive is passed over.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/program_args.h"
#include "base/read_file.h"
#include "base/tar_files.h"
#include "base/win32.h"

namespace {

int extract(const std::string& archive, const std::string& folder) {
  pelmor::base::Result<std::string> bytes = pelmor::base::ReadFile(archive, size_t{1} << 30);
  if (!bytes) {
    std::cerr << "tar: " << bytes.error().message() << "\n";
    return 2;
  }
  namespace fs = std::filesystem;
  for (const pelmor::base::TarFile& file : pelmor::base::TarFiles(*bytes, bytes->size())) {
    std::string name = file.name;
    while (name.starts_with("./")) name.erase(0, 2);
    const fs::path to =
        fs::path(pelmor::base::win32::Wide(folder)) / fs::path(pelmor::base::win32::Wide(name));
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << file.content;
    if (!out.flush()) {
      std::cerr << "tar: " << pelmor::base::win32::Utf8(to.wstring()) << ": cannot write\n";
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = pelmor::base::ProgramArguments(argc, argv);
  if (args.size() != 5 || args[1] != "-xf" || args[3] != "-C") {
    std::cerr << "usage: tar -xf ARCHIVE -C FOLDER\n";
    return 2;
  }
  return extract(args[2], args[4]);
}
