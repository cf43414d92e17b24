/*
 * Builds the responses that handlers share: plain errors, HTML pages and redirects. The redirects
 * all go through SeeOther, whose 303 makes the browser follow a POST with a GET, so a reload
 * doesn't send the form again.
 */
#include "dashboard/answers.h"

#include <boost/url/parse.hpp>

#include "dashboard/pages.h"
#include "dashboard/sections.h"
#include "dashboard/sessions.h"

namespace pelmor::dashboard {

http::Response PlainError(std::string_view message, int status) {
  return http::Error(message, status);
}

http::Response NotFoundAnswer() { return PlainError("404 page not found", 404); }

http::Response HtmlAnswer(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.header.Set("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(body);
  return response;
}

http::Response Refuse(const App& app) { return HtmlAnswer(401, RefusedPage(app)); }

http::Response RefuseCode(const App& app, const http::Request& request, std::string_view message) {
  // A signed-in browser has no use for a code, so its failure isn't shown.
  if (Session(app, request)) return SeeOther(request, "/");
  return HtmlAnswer(403, TurnedAwayPage(app, message, false));
}

http::Response Back(const http::Request& request) {
  std::string target = "/";
  const std::string referer = request.header.Get("Referer");
  if (!referer.empty()) {
    auto url = boost::urls::parse_uri_reference(referer);
    if (url) {
      const std::string path = url->path();
      if (FindSection(path) != nullptr) target = path;
    }
  }
  return SeeOther(request, target);
}

http::Response SeeOther(const http::Request& request, std::string_view location) {
  return http::Redirect(request, location, 303);
}

}  // namespace pelmor::dashboard
