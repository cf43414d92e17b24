// What kind of key a DER SubjectPublicKeyInfo holds, for callers that must say what they got.
#pragma once

#include <string_view>

#include "base/error.h"

namespace pelmor::crypto {

enum class PublicKeyKind { kRsa, kDsa, kEcdsa, kEd25519, kX25519 };

// Parses `der` as one whole SubjectPublicKeyInfo (trailing bytes refused) and names its
// algorithm. Accepts what Go's x509.ParsePKIXPublicKey accepts: anything else (Ed448, X448,
// curves other than NIST P-224/256/384/521) fails as there, with "x509: ..." texts.
base::Result<PublicKeyKind> ParsePublicKeyKind(std::string_view der);

}  // namespace pelmor::crypto
