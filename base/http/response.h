// A response as a handler returns it.
#pragma once

#include <string>
#include <string_view>

#include "base/http/body.h"
#include "base/http/header.h"

namespace pelmor::http {

class Request;

struct Response {
  int status = 200;
  Header header;
  // The whole body, unless body_source is set.
  std::string body;
  // A streamed body: sent with the Content-Length of `header` when it has one, chunked
  // otherwise. The server calls it on its own thread after the handler returned.
  BodySource body_source;

  // A body of `text` with Content-Type "text/plain; charset=utf-8".
  static Response Text(int status, std::string text);
};

// Go's http.Error: `text` and a newline as plain text, with X-Content-Type-Options: nosniff.
Response Error(std::string_view text, int status);
// Go's http.NotFound: "404 page not found\n".
Response NotFound();
// Go's http.Redirect to `url` (taken as given, relative or absolute), with its short HTML body
// for GET and HEAD.
Response Redirect(const Request& request, std::string_view url, int status);

// Go's http.DetectContentType over the first bytes of a body, for the common signatures (HTML,
// XML, PDF, PNG, GIF, JPEG, WebP, ZIP, gzip, text); anything else binary is
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

// Go's html.EscapeString: <, >, &, ' and " as entities, which XML reads as well.
std::string HtmlEscape(std::string_view s);

}  // namespace pelmor::http
