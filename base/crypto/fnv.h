// FNV-1a non-cryptographic hashes, as Go's hash/fnv New32a and New64a.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelmor::crypto {

uint32_t Fnv1a32(std::string_view data);
uint64_t Fnv1a64(std::string_view data);

}  // namespace pelmor::crypto
