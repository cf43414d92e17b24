// What the host agent and the maker's name service agree on byte for byte: a flock's two
// certificate names and the texts signed with the flock's name-service key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor::nesk {

// The maker's name-service domain under which every flock gets its name. A deployment setting:
// the host configuration starts from this value and hands its own to Names.
inline constexpr std::string_view kDefaultDomain = "nesk.pelmor.net";

struct CertNames {
  std::string name;      // "<flock>.<domain>": the request's common name, the dashboard's name
  std::string wildcard;  // "*.<flock>.<domain>"
};

// The flock's certificate names under `domain`; both are the request's DNS names.
CertNames Names(std::string_view flock, std::string_view domain);

// The text signed for a certificate request: flock, LF, the request's DER in standard padded
// base64, LF, the Unix time in seconds; no final line end.
std::string CanonicalCert(std::string_view flock, std::string_view csr_der, int64_t unix_seconds);

// The text signed for an address record: name, LF, address (no prefix length), LF, the Unix time
// in seconds; no final line end.
std::string CanonicalA(std::string_view name, std::string_view address, int64_t unix_seconds);

}  // namespace pelmor::nesk
