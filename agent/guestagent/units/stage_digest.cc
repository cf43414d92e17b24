/*
 * Hashes each accepted chunk on a worker thread and gives up on the digest at the first chunk that
 * does not fit. `Add` and `Finish` both join that worker under `mu_` before they touch `hasher_`,
 * because the worker updates it without holding the lock.
 */
#include "agent/guestagent/units/stage_digest.h"

#include <utility>

#include "base/crypto/hex.h"

namespace pelmor::guestagent {

StageDigest::~StageDigest() {
  std::lock_guard lock(mu_);
  waitLocked();
}

void StageDigest::waitLocked() {
  if (worker_.joinable()) worker_.join();
}

void StageDigest::Add(std::string_view name, int64_t seq, int64_t before, base::Bytes data) {
  std::lock_guard lock(mu_);
  waitLocked();
  if (seq == 0) {
    name_ = std::string(name);
    next_seq_ = 0;
    bytes_ = 0;
    known_ = before == 0;
    hasher_ = crypto::Sha256Hasher();
  }
  // A first chunk of 4 bytes leaves `next_seq_` at 1 and `bytes_` at 4, so only seq 1 with
  // `before` 4 continues it.
  if (!known_ || name != name_ || seq != next_seq_ || before != bytes_) {
    known_ = false;
    return;
  }
  ++next_seq_;
  bytes_ += static_cast<int64_t>(data.size());
  worker_ = std::jthread([this, data = std::move(data)] {
    hasher_.Update(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
}

std::optional<std::string> StageDigest::Finish(std::string_view name, int64_t size) {
  std::lock_guard lock(mu_);
  waitLocked();
  const bool whole = known_ && name == name_ && size == bytes_;
  known_ = false;
  if (!whole) return std::nullopt;
  return crypto::HexEncode(hasher_.Finish());
}

}  // namespace pelmor::guestagent
