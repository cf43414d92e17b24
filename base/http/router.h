// Dispatch by method and path, as Go's ServeMux (with the method patterns of Go 1.22).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"

namespace pelmor::http {

class Router {
 public:
  // `pattern` "/exact" matches that path only; "/tree/" matches it and everything below. The
  // longest matching pattern wins. `method` "" matches any method; "GET" also answers HEAD.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);

  // The handler's response; "404 page not found" when no pattern matches the path, "Method Not
  // Allowed" with an Allow header when patterns match the path but not the method.
  Response Serve(Request& request) const;
  // The router as a server handler; the router must outlive the server.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace pelmor::http
