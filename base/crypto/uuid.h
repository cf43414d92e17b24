// UUIDs of RFC 4122: random (version 4) and name-based with SHA-1 (version 5).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::crypto {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string String() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The canonical 36-character form, either case.
base::Result<Uuid> ParseUuid(std::string_view text);

base::Result<Uuid> NewUuidV4();
// The first 16 bytes of SHA-1(namespace bytes || name) with the version and variant bits set.
Uuid UuidV5(const Uuid& name_space, std::string_view name);

// The name spaces of RFC 4122, appendix C.
inline constexpr Uuid kUuidNamespaceDns{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                         0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kUuidNamespaceUrl{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                         0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

}  // namespace pelmor::crypto
