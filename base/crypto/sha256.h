// SHA-256 digests, one-shot and streaming.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pelmor::crypto {

inline constexpr size_t kSha256Size = 32;

// The 32-byte digest of `data`.
std::string Sha256(std::string_view data);

// A digest fed in pieces, for files and streams that do not sit in memory.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything written so far; the hasher then starts again empty.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelmor::crypto
