// Records of the push of the guest's own programs: staging in chunks, test launch, activation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmor::guestagent {

// bin.stage: one chunk of a program. seq 0 starts the file afresh; the last chunk carries the
// SHA-256 of the whole program in lower-case hex.
struct BinChunk {
  std::string name;
  int64_t seq = 0;
  base::Bytes data;
  bool last = false;
  std::string sha256;
};
PELMOR_JSON_FIELDS(BinChunk, (name, "name"), (seq, "seq"), (data, "data"), (last, "last"),
                   (sha256, "sha256", kOmitEmpty));

// bin.test: the staged programs to launch once with --test-launch.
struct BinTest {
  std::vector<std::string> names;
};
PELMOR_JSON_FIELDS(BinTest, (names, "names"));

// bin.activate: the release id of the set and the programs that make it up.
struct BinActivation {
  std::string release;
  std::vector<std::string> names;
};
PELMOR_JSON_FIELDS(BinActivation, (release, "release"), (names, "names"));

}  // namespace pelmor::guestagent
