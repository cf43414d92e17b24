// A request as a handler sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/body.h"
#include "base/http/cookie.h"
#include "base/http/header.h"
#include "base/http/url.h"

namespace pelmor::http {

class Request {
 public:
  std::string method = "GET";
  // The request-target as sent ("/a%20b?x=1"), its decoded path ("/a b") and raw query ("x=1").
  std::string target = "/";
  std::string path = "/";
  std::string raw_query;
  std::string proto = "HTTP/1.1";
  Header header;
  std::string host;
  // "ip:port" of the peer; "@" over a Unix socket.
  std::string remote_addr;
  // The declared body length; -1 when unknown (chunked).
  int64_t content_length = 0;
  // Reads the body incrementally; valid only while the handler runs. Empty means no body.
  BodySource body;
  // Ends when the server gives up waiting for handlers at shutdown.
  base::Context context = base::Context::Background();

  // A request for tests and internal dispatch: target parsed into path and query.
  static Request Make(std::string method, std::string_view target, std::string body = "");

  Values Query() const;
  // Go's Request.ParseForm: url-encoded POST, PUT and PATCH bodies (up to 10 MiB) first, then
  // the query. Reads the body once; later calls return the first result.
  base::Status ParseForm();
  // Go's FormValue: the first value of `key` after ParseForm (errors ignored), or "".
  std::string FormValue(std::string_view key);
  // Only the body's values, as Go's PostFormValue.
  std::string PostFormValue(std::string_view key);
  // Every value of the body and the query after ParseForm, as Go's Request.Form.
  const Values& Form() const { return form_; }

  std::vector<Cookie> Cookies() const;
  std::optional<Cookie> GetCookie(std::string_view name) const;

 private:
  std::optional<base::Status> form_status_;
  Values form_;
  Values post_form_;
};

}  // namespace pelmor::http
