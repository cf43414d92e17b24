// What a request's head must satisfy before its body can be framed and its handler run.
#pragma once

#include <optional>
#include <string>

#include "base/http/header.h"

namespace pelmor::http {

// A request refused before its handler runs; the connection closes after the answer.
struct Refusal {
  int status;
  std::string body;
};

// Refuses a head whose Host or body framing cannot be trusted, as Go's server does: HTTP/1.1
// without a Host, more than one Host, and any Transfer-Encoding but a single final "chunked"
// (which a lenient parser reads as "no body", so that the body would be taken for the next
// request). `version` is 10 or 11.
std::optional<Refusal> checkRequestHead(unsigned version, const Header& header);

}  // namespace pelmor::http
