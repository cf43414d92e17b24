#include "base/crypto/fnv.h"

namespace pelmor::crypto {
namespace {

template <typename Word>
Word Fnv1a(std::string_view data, Word offset_basis, Word prime) {
  Word hash = offset_basis;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= prime;
  }
  return hash;
}

}  // namespace

uint32_t Fnv1a32(std::string_view data) { return Fnv1a<uint32_t>(data, 2166136261u, 16777619u); }

uint64_t Fnv1a64(std::string_view data) {
  return Fnv1a<uint64_t>(data, 14695981039346656037ull, 1099511628211ull);
}

}  // namespace pelmor::crypto
