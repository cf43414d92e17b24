// Requests whose framing or host a lenient parser gets wrong: each is refused and the
// connection closed, as Go's server does (cases taken from Go 1.19's net/http), and nothing
// that follows on the connection is taken for a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/http/test_support.h"

namespace pelmor::http {
namespace {

using ::testing::EndsWith;
using testing::Exchange;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;

// Echoes the host, path and body as the server parsed them, so one expected string pins all three.
// A failed body read still answers 200, with the error message in place of the body.
Response Describe(Request& request) {
  base::Result<std::string> body = ReadAll(request.body);
  return Response::Text(200, fmt::format("host={} path={} body={}", request.host, request.path,
                                         body ? *body : body.error().message()));
}

// The number of responses in `out`.
int Responses(std::string_view out) {
  int count = 0;
  // Counts the text wherever it stands, so the result is exact only while no body contains it. An
  // answer to the trailing bytes would make it 2.
  for (size_t at = out.find("HTTP/1.1 "); at != std::string_view::npos;
       at = out.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

// One request as raw bytes and the refusal expected for it; the status line is held without its
// CRLF.
struct Refused {
  const char* name;
  std::string request;
  std::string status_line;
  std::string body;
};

TEST(ServerWireTest, RefusesUntrustworthyFramingAndHostsAndCloses) {
  // A complete request behind three letters that can pass for a body. Where substr(3) drops the
  // letters, the bytes after the first message start right at GET, so a server that read on would
  // find a valid request.
  const std::string smuggled = "abcGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post_with = [&](std::string_view coding) {
    return fmt::format("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {}\r\n\r\n", coding) +
           smuggled;
  };
  // The case with a length shows the ambiguity: by Content-Length 3 the body is "5" and its CRLF,
  // and abcde starts the next message; by chunks the body is abcde and GET /smuggled comes next.
  // The 65,534-byte field is one byte longer than the one ServesWhatIsWellFramed expects to pass,
  // so the two tests hold the bound from both sides.
  const std::vector<Refused> cases = {
      {"gzip", post_with("gzip"), "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"identity", post_with("identity"), "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      {"chunked then identity", post_with("chunked, identity"), "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      {"xchunked", post_with("xchunked"), "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      {"gzip then chunked", post_with("gzip, chunked"), "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      // Beast refuses these two itself, where Go answers 501 and serves the second.
      {"two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"chunked with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "5\r\nabcde\r\n0\r\n\r\n" +
           smuggled.substr(3),
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n" + smuggled.substr(3), "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"absolute form, no host", "GET http://real.example/p HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled.substr(3),
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"two hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      // Beast keeps a field's length in 16 bits and throws past it.
      {"field of 65,534 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"field of 200,000 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"name of 70,000 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"trailer of 70,000 bytes",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
           std::string(70000, 't') + "\r\n\r\n" + smuggled.substr(3),
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  // Atomic because the handler runs off the test's thread. Declared before the server because the
  // handler holds a reference to it and locals are destroyed in reverse order.
  std::atomic<int> served{0};
  TestServer server([&](Request& request) {
    ++served;
    return Describe(request);
  });
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns once the server closes, so a connection left open would hang here rather than fail a
    // check below.
    std::string out = Exchange(server.port(), c.request);
    EXPECT_THAT(out, StartsWith(c.status_line + "\r\n"));
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
    // The blank line in front ties the text to the end of the headers, so nothing may stand before
    // it in the body or after it.
    EXPECT_THAT(out, EndsWith("\r\n\r\n" + c.body));
    EXPECT_EQ(Responses(out), 1) << out;
  }
  // Read before the /after request, which raises the count. Zero also covers the oversized
  // trailer, which comes after the headers and body: even then the handler must not have been
  // called.
  EXPECT_EQ(served, 0);
  // The process lived through all of it.
  EXPECT_THAT(
      Exchange(server.port(), "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
      EndsWith("host=x path=/after body="));
}

TEST(ServerWireTest, ServesWhatIsWellFramed) {
  TestServer server(Describe);
  struct Served {
    const char* name;
    std::string request;
    std::string body;
  };
  // Each request leads the server to close, by Connection: close or by being HTTP/1.0 without
  // keep-alive, since Exchange reads until then. In the last case the query q=1 is not part of the
  // expected path.
  const std::vector<Served> cases = {
      {"chunked, any case and spacing",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "host=x path=/ body=abc"},
      {"HTTP/1.0 without a host", "GET /old HTTP/1.0\r\n\r\n", "host= path=/old body="},
      {"a field just short of the parser's bound",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(65533, 'a') +
           "\r\n\r\n",
       "host=x path=/ body="},
      // The target's authority is the host, whatever the Host field says.
      {"absolute form",
       "GET http://real.example:8080/p?q=1 HTTP/1.1\r\nHost: other\r\nConnection: close\r\n\r\n",
       "host=real.example:8080 path=/p body="},
  };
  for (const Served& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Exchange(server.port(), c.request);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, EndsWith("\r\n\r\n" + c.body));
  }
}

}  // namespace
}  // namespace pelmor::http
