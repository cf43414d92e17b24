// The records the control channel carries: requests, responses and cancels.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace pelmor::guestfirmware {

// Client to server. `payload` is the verb's argument record, embedded as JSON.
struct Request {
  uint64_t id = 0;
  std::string verb;
  base::RawJson payload;
};
PELMOR_JSON_FIELDS(Request, (id, "id"), (verb, "verb"), (payload, "payload", base::kOmitEmpty));

// Server to client, one per request. An error means the request failed.
struct Response {
  uint64_t id = 0;
  std::string error;
  base::RawJson payload;
};
PELMOR_JSON_FIELDS(Response, (id, "id"), (error, "error", base::kOmitEmpty),
                   (payload, "payload", base::kOmitEmpty));

// The payload of the verb "cancel": the request whose handler is to stop.
struct CancelRequest {
  uint64_t id = 0;
};
PELMOR_JSON_FIELDS(CancelRequest, (id, "id"));

inline constexpr std::string_view kCancelVerb = "cancel";

}  // namespace pelmor::guestfirmware
