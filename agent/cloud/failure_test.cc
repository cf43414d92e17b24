/*
 * Feeds hand-made replies to failure() and compares the whole message, with table rows for each
 * source the text can come from.
 */
#include "agent/cloud/failure.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor::cloud {
namespace {

TEST(FailureTest, TextFromTheErrorMemberTheBodyOrTheStatus) {
  // The object is 10 + 2990 + 2 = 3002 bytes, so the 2048-byte cut leaves the opening 10 bytes and
  // 2038 letters, with no closing quote or brace.
  const std::string long_json = R"({"error":")" + std::string(2990, 'e') + R"("})";
  const struct {
    int code;
    std::string status, body, want;
  } cases[] = {
      {500, "500 Internal Server Error", "", "wish: HTTP 500: 500 Internal Server Error"},
      {500, "500 Internal Server Error", " \r\n\t", "wish: HTTP 500: 500 Internal Server Error"},
      {429, "429 Too Many Requests", R"( {"error":"slow down, one wish a minute"} )",
       "wish: HTTP 429: slow down, one wish a minute"},
      {400, "400 Bad Request", "  no such app\n", "wish: HTTP 400: no such app"},
      {400, "400 Bad Request", R"({"error":""})", R"(wish: HTTP 400: {"error":""})"},
      {400, "400 Bad Request", R"({"error":5})", R"(wish: HTTP 400: {"error":5})"},
      {400, "400 Bad Request", R"(["error"])", R"(wish: HTTP 400: ["error"])"},
      // Cut at 2048 bytes, the object no longer parses: the raw head is the text.
      {413, "413 Request Entity Too Large", long_json,
       "wish: HTTP 413: " + long_json.substr(0, 2048)},
  };
  for (const auto& c : cases) {
    http::ClientResponse r;
    r.status_code = c.code;
    r.status = c.status;
    r.body = c.body;
    // EXPECT lets the later rows run after a mismatch, and the body printed with it helps to tell
    // which row failed.
    EXPECT_EQ(failure("wish", r).message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace pelmor::cloud
