// Golden files: expected texts kept beside a folder's tests.
#pragma once

#include <string>

namespace pelmor::testing {

// Expects `text` to equal the file at `path`. With PELMOR_UPDATE_GOLDEN=1 in the environment the
// file is rewritten instead; review the diff before committing.
void ExpectGolden(const std::string& path, const std::string& text);

}  // namespace pelmor::testing
