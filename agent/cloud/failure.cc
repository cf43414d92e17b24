/*
 * Builds one error line from a refused HTTP reply, preferring the most specific text and falling
 * back when it is empty.
 */
#include "agent/cloud/failure.h"

#include <algorithm>
#include <string>

#include "base/json.h"
#include "base/strings.h"

namespace pelmor::cloud {
namespace {

struct ErrorBody {
  std::string error;
};
PELMOR_JSON_FIELDS(ErrorBody, (error, "error"));

}  // namespace

base::Error failure(std::string_view what, const http::ClientResponse& response) {
  std::string_view body(response.body);
  body = body.substr(0, std::min(body.size(), kFailureBodyBytes));
  std::string text(base::TrimSpace(body));
  // {"error":5} does not decode and {"error":""} is empty, so both keep the raw body.
  if (auto decoded = base::DecodeJson<ErrorBody>(body); decoded && !decoded->error.empty()) {
    text = decoded->error;
  }
  if (text.empty()) text = response.status;
  return base::Errorf("{}: HTTP {}: {}", what, response.status_code, text);
}

}  // namespace pelmor::cloud
