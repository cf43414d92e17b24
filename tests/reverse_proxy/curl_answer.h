// One answer as curl reads it (`-sS -D -`): the status line, the Location, the first cookie set
// and the body, for tests that walk a browser's redirects by hand.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/url.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::reverseproxy::test {

struct Answer {
  int status = 0;
  std::string location;
  std::string cookie;  // "name=value" of a Set-Cookie
  std::string body;
};

// Runs `argv` (a curl command line that writes the head to standard output before the body) and
// reads its answer; a failed run leaves status 0 and its error as the body.
inline Answer CurlAnswer(std::vector<std::string> argv) {
  auto out = base::RunChecked(base::Context::Background(), std::move(argv));
  Answer a;
  if (!out) {
    a.body = out.error().message();
    return a;
  }
  size_t end = out->find("\r\n\r\n");
  std::string head = out->substr(0, end);
  a.body = end == std::string::npos ? "" : out->substr(end + 4);
  for (const std::string& line : base::Split(head, "\r\n")) {
    if (line.starts_with("HTTP/")) a.status = std::atoi(line.substr(9, 3).c_str());
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.starts_with("location: ")) a.location = line.substr(10);
    if (lower.starts_with("set-cookie: ")) a.cookie = line.substr(12, line.find(';') - 12);
  }
  return a;
}

// "/path?query" of an absolute URL.
inline std::string TargetOf(const std::string& url) {
  auto parsed = http::ParseUrl(url);
  if (!parsed) return "";
  return parsed->EscapedPath() + (parsed->raw_query.empty() ? "" : "?" + parsed->raw_query);
}

}  // namespace pelmor::reverseproxy::test
