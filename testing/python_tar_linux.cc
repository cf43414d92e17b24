/*
 * Makes a tar archive by handing names and contents to an inline Python script as arguments, then
 * reads back the a.tar written in `dir`, which a later call with the same folder overwrites.
 */
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/read_file.h"
#include "testing/python_tar.h"

namespace pelmor::testing {

std::string PythonTar(const TempDir& dir, const std::string& format,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  // The pairs start at sys.argv[3], after the archive and the format: two files make seven
  // entries, and i takes 3 and 5. info.size must be set, as addfile copies just that many bytes.
  std::string script =
      "import io, sys, tarfile\n"
      "out = tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2] + '_FORMAT'))\n"
      "d = tarfile.TarInfo('members'); d.type = tarfile.DIRTYPE; out.addfile(d)\n"
      "for i in range(3, len(sys.argv), 2):\n"
      "    data = sys.argv[i + 1].encode()\n"
      "    info = tarfile.TarInfo(sys.argv[i]); info.size = len(data)\n"
      "    out.addfile(info, io.BytesIO(data))\n"
      "out.close()\n";
  std::vector<std::string> argv = {"python3", "-c", script, dir.Path("a.tar"), format};
  for (const auto& [name, content] : files) {
    argv.push_back(name);
    argv.push_back(content);
  }
  base::Result<std::string> made = base::RunChecked(base::Context::Background(), argv);
  EXPECT_TRUE(made) << made.error().message();
  return base::ReadFile(dir.Path("a.tar")).value_or("");
}

}  // namespace pelmor::testing
