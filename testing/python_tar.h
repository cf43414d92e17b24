// Tar archives as another writer makes them: Python's tarfile, in one of its formats.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace pelmor::testing {

// An archive written by Python's tarfile in `format` ("PAX", "GNU" or "USTAR"), holding each
// (name, content) pair as a regular file after a folder entry; "" when python3 failed (the test
// has failed then). Needs python3: skip with PELMOR_SKIP_WITHOUT_PEER without it.
std::string PythonTar(const TempDir& dir, const std::string& format,
                      const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace pelmor::testing
