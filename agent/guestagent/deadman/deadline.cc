/*
 * Spreads reboot deadlines by hashing a key into a jitter window on top of the base.
 */
#include "agent/guestagent/deadman/deadline.h"

#include <cstdint>

namespace pelmor::deadman {

namespace {

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

base::Duration EffectiveDeadman(base::Duration base, base::Duration window, std::string_view key) {
  // Also keeps the modulo below from dividing by zero or reading a negative window as a huge
  // unsigned one.
  if (window < base::Duration(1)) return base;
  return base + base::Duration(fnv1a64(key) % static_cast<uint64_t>(window.count()));
}

}  // namespace pelmor::deadman
