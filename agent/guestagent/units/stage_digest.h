// The SHA-256 of the program being staged, taken chunk by chunk on a thread of its own while the
// next chunk travels, so that the last chunk need not read the whole file back.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/json.h"

namespace pelmor::guestagent {

class StageDigest {
 public:
  StageDigest() = default;
  ~StageDigest();
  StageDigest(const StageDigest&) = delete;
  StageDigest& operator=(const StageDigest&) = delete;

  // Chunk `seq` of `name` was written to a file that held `before` bytes until then (seq 0
  // starts the file afresh). Hashed when it continues what was hashed so far; otherwise the
  // digest no longer vouches for the file.
  void Add(std::string_view name, int64_t seq, int64_t before, base::Bytes data);
  // The digest in lower-case hex when what was hashed for `name` is the whole file of `size`
  // bytes; nullopt when the caller must read the file (a chunk was missed, the agent restarted
  // within the stage, the file changed beside it). Either way the next stage starts afresh.
  std::optional<std::string> Finish(std::string_view name, int64_t size);

 private:
  void waitLocked();

  std::mutex mu_;
  std::string name_;
  int64_t next_seq_ = 0;
  int64_t bytes_ = 0;
  bool known_ = false;
  crypto::Sha256Hasher hasher_;
  std::jthread worker_;  // the hashing of the last chunk added, joined before the next
};

}  // namespace pelmor::guestagent
