/*
 * Checks the router's choice of route and its error answers from a table of requests, then the
 * order and limits of form parsing. Each request is built with Request::Make and handed over
 * directly, without a server or socket.
 */
#include "base/http/router.h"

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

Handler Named(std::string name) {
  return [name](Request&) { return Response::Text(200, name); };
}

TEST(RouterTest, MethodsPathsAndGoTexts) {
  Router router;
  router.Handle("GET", "/items", Named("list"));
  router.Handle("POST", "/items", Named("create"));
  router.Handle("GET", "/static/", Named("static"));
  router.Handle("", "/static/special", Named("special"));
  router.Handle("DELETE", "/static/", Named("purge"));
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // The HEAD row expects the GET body, as the router does not strip it. Allow lists come from a
  // sorted set, hence "GET, HEAD, POST" whatever the order of registration. "/static/special" (15
  // characters) sorts before "/static/" (8), so PUT reaches it.
  const Case cases[] = {
      {"GET", "/items", 200, "list", ""},
      {"HEAD", "/items", 200, "list", ""},
      {"POST", "/items", 200, "create", ""},
      {"PUT", "/items", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/items/", 404, "404 page not found\n", ""},
      {"GET", "/static/", 200, "static", ""},
      {"GET", "/static/a/b.css", 200, "static", ""},
      {"DELETE", "/static/a", 200, "purge", ""},
      {"PATCH", "/static/a", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"PUT", "/static/special", 200, "special", ""},
      {"GET", "/static", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    Request request = Request::Make(c.method, c.target);
    Response response = router.Serve(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(response.header.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST(FormTest, BodyValuesComeBeforeQueryValues) {
  Request request = Request::Make("POST", "/f?a=query&q=only", "a=body&b=x+y");
  // Set before the first FormValue call, since that call parses the form and the result is kept.
  request.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(request.FormValue("a"), "body");
  EXPECT_EQ(request.FormValue("b"), "x y");
  EXPECT_EQ(request.FormValue("q"), "only");
  EXPECT_EQ(request.PostFormValue("q"), "");
  EXPECT_EQ(request.FormValue("missing"), "");

  // A GET body is not read as a form, even with the form type.
  Request get = Request::Make("GET", "/f?a=query", "a=body");
  get.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(get.FormValue("a"), "query");

  Request json = Request::Make("POST", "/f?a=query", "a=body");
  json.header.Set("Content-Type", "application/json");
  EXPECT_EQ(json.FormValue("a"), "query");

  // One byte past the 10 MiB limit, 10,485,761 in all. ParseForm is called directly because
  // FormValue ignores its error.
  Request big = Request::Make("POST", "/", std::string((10 << 20) + 1, 'a'));
  big.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(base::MessageOf(big.ParseForm()), "http: POST too large");
}

}  // namespace
}  // namespace pelmor::http
