// The answers every handler shares.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"

namespace pelmor::dashboard {

// The message and a line break as plain text, with nosniff. The dashboard's messages already end
// in "\n", so their bodies end in two.
http::Response PlainError(std::string_view message, int status);

// "404 page not found".
http::Response NotFoundAnswer();

// An HTML page.
http::Response HtmlAnswer(int status, std::string body);

// The door: 401 with the page "refused".
http::Response Refuse(const App& app);

// A failed code: home for a browser that is signed in already, else the message with 403.
http::Response RefuseCode(const App& app, const http::Request& request, std::string_view message);

// 303 to the section page the request came from (its Referer's path), else to "/".
http::Response Back(const http::Request& request);

// 303 to `location`.
http::Response SeeOther(const http::Request& request, std::string_view location);

}  // namespace pelmor::dashboard
