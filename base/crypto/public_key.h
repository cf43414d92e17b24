// What kind of key a DER SubjectPublicKeyInfo holds, for callers that must say what they got.
#pragma once

#include <string_view>

#include "base/error.h"

namespace pelmor::crypto {

enum class PublicKeyKind { kRsa, kDsa, kEcdsa, kEd25519, kX25519, kOther };

// Parses `der` as one whole SubjectPublicKeyInfo (trailing bytes refused) and names its
// algorithm. Fails with "x509: ..." texts when it is not a public key at all.
base::Result<PublicKeyKind> ParsePublicKeyKind(std::string_view der);

}  // namespace pelmor::crypto
