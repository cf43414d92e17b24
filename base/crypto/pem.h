// PEM text (RFC 7468) read and written as Go's encoding/pem.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::crypto {

struct PemBlock {
  std::string type;                            // "PUBLIC KEY", "CERTIFICATE", ...
  std::map<std::string, std::string> headers;  // "Key: value" lines before the body
  std::string bytes;                           // the decoded body
};

// Every well-formed block of `text` in order. As pem.Decode, text around blocks is ignored and a
// malformed block (bad base64, mismatched END line) is skipped, never an error.
std::vector<PemBlock> DecodePem(std::string_view text);

// One block without headers: BEGIN line, the body in base64 lines of 64, END line.
std::string EncodePem(std::string_view type, std::string_view bytes);

}  // namespace pelmor::crypto
