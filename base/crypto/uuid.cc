/*
 * Builds UUIDs from random bytes or a SHA-1 digest, and converts between the 16 raw bytes and the
 * dashed text. Both generators end in Stamp, which sets the version and variant bits.
 */
#include "base/crypto/uuid.h"

#include <algorithm>

#include "base/crypto/hex.h"
#include "base/crypto/openssl_util.h"
#include "base/crypto/random.h"

namespace pelmor::crypto {
namespace {

// Offsets of the dashes in the text form.
constexpr std::array<size_t, 4> kDashes = {8, 13, 18, 23};

Uuid Stamp(const uint8_t* sixteen, uint8_t version) {
  Uuid uuid;
  std::copy(sixteen, sixteen + 16, uuid.bytes.begin());
  // The version replaces the high four bits and the low four survive: 0xab becomes 0x4b for
  // version 4.
  uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0f) | (version << 4));
  uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace

std::string Uuid::String() const {
  std::string hex =
      HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The offsets must ascend, because each one counts the dashes inserted before it; 32 digits
  // become groups of 8, 4, 4, 4 and 12.
  for (size_t dash : kDashes) hex.insert(dash, 1, '-');
  return hex;
}

base::Result<Uuid> ParseUuid(std::string_view text) {
  auto invalid = [&] { return base::Fail(base::Errorf("uuid: invalid UUID \"{}\"", text)); };
  if (text.size() != 36) return invalid();
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_here = std::find(kDashes.begin(), kDashes.end(), i) != kDashes.end();
    // Refuses a missing dash as well as a stray one, so exactly 32 characters reach HexDecode and
    // its 16 bytes fill the array.
    if (dash_here != (text[i] == '-')) return invalid();
    if (!dash_here) digits += text[i];
  }
  auto raw = HexDecode(digits);
  if (!raw) return invalid();
  Uuid uuid;
  std::copy(raw->begin(), raw->end(), uuid.bytes.begin());
  return uuid;
}

base::Result<Uuid> NewUuidV4() {
  auto random = RandomBytes(16);
  if (!random) return base::Fail(base::Wrapf(random.error(), "uuid"));
  return Stamp(reinterpret_cast<const uint8_t*>(random->data()), 4);
}

Uuid UuidV5(const Uuid& name_space, std::string_view name) {
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 20> digest{};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), name_space.bytes.data(), name_space.bytes.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
    internal::DieOnOpenSsl("uuid: sha-1");
  }
  return Stamp(digest.data(), 5);
}

}  // namespace pelmor::crypto
