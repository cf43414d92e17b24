/*
 * Checks ServeContent against responses recorded from Go, then against cases the recordings leave
 * out: a zero modification time, ETag conditions and multipart bodies. The recorded rows are
 * replayed over one 36-byte string, with headers and body flattened to plain strings so that a
 * mismatch prints readably. The last test takes the whole path instead: a file on disk,
 * OpenFileContent, a running test server and curl as the client.
 */
#include "base/http/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "base/http/test_support.h"
#include "testing/peer.h"

namespace pelmor::http {
namespace {

using ::testing::HasSubstr;

// One request and the response expected for it. The modification time and the content are the same
// for all rows, so a row varies only the method, the name and the request headers.
struct ContentCase {
  const char* method;
  // Matters for its extension, which picks the Content-Type; "noext" has none, so that row gets
  // text/plain from sniffing the content.
  const char* name;
  // Must hold an even number of strings: the replay loop steps by two and would silently ignore a
  // key without a value. Empty means a request with no extra headers.
  std::vector<std::string> request_header;  // key, value, key, value ...
  int status;
  // Compared as a whole with what SortedHeader returns, so an extra header fails a row just as a
  // missing one does. Keys stand in byte order, with no newline after the last line.
  const char* header;  // sorted "Key: value" lines
  // Empty for HEAD, 304 and 412. The HEAD rows still expect the Content-Length that a GET would
  // have.
  const char* body;
};

// Go 1.19's http.ServeContent on a 36-byte strings.Reader modified at 2023-06-01 12:30:45 UTC,
// recorded with httptest.NewRecorder.
const ContentCase kGoCases[] = {
    {"GET",
     "file.txt",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"HEAD",
     "file.txt",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"Range", "bytes=0-9"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 10\nContent-Range: bytes 0-9/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789"},
    {"GET",
     "file.txt",
     {"Range", "bytes=10-"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 26\nContent-Range: bytes 10-35/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "file.txt",
     {"Range", "bytes=-5"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 5\nContent-Range: bytes 31-35/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "vwxyz"},
    {"GET",
     "file.txt",
     {"Range", "bytes=30-100"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 6\nContent-Range: bytes 30-35/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "uvwxyz"},
    {"GET",
     "file.txt",
     {"Range", "bytes=36-"},
     416,
     "Content-Range: bytes */36\nContent-Type: text/plain; charset=utf-8\nLast-Modified: Thu, 01 "
     "Jun 2023 12:30:45 GMT\nX-Content-Type-Options: nosniff",
     "invalid range: failed to overlap\n"},
    {"GET",
     "file.txt",
     {"Range", "bytes=100-200"},
     416,
     "Content-Range: bytes */36\nContent-Type: text/plain; charset=utf-8\nLast-Modified: Thu, 01 "
     "Jun 2023 12:30:45 GMT\nX-Content-Type-Options: nosniff",
     "invalid range: failed to overlap\n"},
    {"GET",
     "file.txt",
     {"Range", "bytes=5-2"},
     416,
     "Content-Type: text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 "
     "GMT\nX-Content-Type-Options: nosniff",
     "invalid range\n"},
    {"GET",
     "file.txt",
     {"Range", "bytes=abc"},
     416,
     "Content-Type: text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 "
     "GMT\nX-Content-Type-Options: nosniff",
     "invalid range\n"},
    {"GET",
     "file.txt",
     {"Range", "items=0-5"},
     416,
     "Content-Type: text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 "
     "GMT\nX-Content-Type-Options: nosniff",
     "invalid range\n"},
    {"GET",
     "file.txt",
     {"Range", "bytes=-0"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 0\nContent-Range: bytes 36-35/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"Range", "bytes=-100"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Range: bytes 0-35/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "file.txt",
     {"Range", "bytes=0-0"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 1\nContent-Range: bytes 0-0/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0"},
    {"GET",
     "file.txt",
     {"Range", "bytes= 1-2"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 2\nContent-Range: bytes 1-2/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "12"},
    {"GET",
     "file.txt",
     {"Range", "bytes=0-35"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Range: bytes 0-35/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "file.txt",
     {"Range", "bytes=0-1,0-40"},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"HEAD",
     "file.txt",
     {"Range", "bytes=0-9"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 10\nContent-Range: bytes 0-9/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Modified-Since", "Thu, 01 Jun 2023 12:30:45 GMT"},
     304,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Modified-Since", "Thu, 01 Jun 2023 12:30:44 GMT"},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "file.txt",
     {"If-Modified-Since", "Fri, 02 Jun 2023 00:00:00 GMT"},
     304,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Modified-Since", "garbage"},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"HEAD",
     "file.txt",
     {"If-Modified-Since", "Thu, 01 Jun 2023 12:30:45 GMT"},
     304,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"POST",
     "file.txt",
     {"If-Modified-Since", "Thu, 01 Jun 2023 12:30:45 GMT"},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "file.txt",
     {"If-Modified-Since", "Thursday, 01-Jun-23 12:30:45 GMT"},
     304,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Modified-Since", "Thu Jun  1 12:30:45 2023"},
     304,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Modified-Since", "Thu, 01 Jun 2023 12:30:45 GMT", "Range", "bytes=0-3"},
     304,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Unmodified-Since", "Thu, 01 Jun 2023 12:30:44 GMT"},
     412,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Unmodified-Since", "Thu, 01 Jun 2023 12:30:45 GMT"},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "file.txt",
     {"If-None-Match", "*"},
     304,
     "Last-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     ""},
    {"GET",
     "file.txt",
     {"If-Range", "Thu, 01 Jun 2023 12:30:45 GMT", "Range", "bytes=0-3"},
     206,
     "Accept-Ranges: bytes\nContent-Length: 4\nContent-Range: bytes 0-3/36\nContent-Type: "
     "text/plain; charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123"},
    {"GET",
     "file.txt",
     {"If-Range", "Thu, 01 Jun 2023 12:30:44 GMT", "Range", "bytes=0-3"},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "page.html",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/html; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "noext",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/plain; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "style.css",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/css; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "data.json",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: application/json\nLast-Modified: "
     "Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "app.js",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: text/javascript; "
     "charset=utf-8\nLast-Modified: Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "pic.png",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: image/png\nLast-Modified: Thu, 01 "
     "Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "doc.pdf",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: application/pdf\nLast-Modified: Thu, "
     "01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "a.svg",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: image/svg+xml\nLast-Modified: Thu, "
     "01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"GET",
     "a.wasm",
     {},
     200,
     "Accept-Ranges: bytes\nContent-Length: 36\nContent-Type: application/wasm\nLast-Modified: "
     "Thu, 01 Jun 2023 12:30:45 GMT",
     "0123456789abcdefghijklmnopqrstuvwxyz"},
};

// Flattens a header to one "Key: value" line per key, so that the order in which fields were set
// doesn't matter. Fields Content-Length: 3 and Accept-Ranges: bytes give "Accept-Ranges:
// bytes\nContent-Length: 3"; a header without fields gives "".
std::string SortedHeader(const Header& header) {
  std::vector<std::string> keys;
  for (const Header::Field& field : header.fields()) {
    // A key set more than once is listed once, because its values are gathered together below; a
    // second entry would print the same line again.
    if (std::find(keys.begin(), keys.end(), field.key) == keys.end()) keys.push_back(field.key);
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& key : keys) {
    // The newline goes before each line but the first, which leaves none at the end, as in the
    // expected strings.
    if (!out.empty()) out += "\n";
    std::vector<std::string> values = header.Values(key);
    out += key + ": ";
    // Several values of one key are joined by a bare comma, so "a" and "b" come out as "a,b".
    for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + values[i];
  }
  return out;
}

// A response carries its body either as a string or as a source to be read; this gives the text in
// both cases, the source taking precedence. A failed read becomes "<error: ...>" text, so the
// comparison in the test fails and shows the message.
std::string BodyOf(const Response& response) {
  if (!response.body_source) return response.body;
  base::Result<std::string> body = ReadAll(response.body_source);
  return body ? *body : "<error: " + body.error().message() + ">";
}

// Thu, 01 Jun 2023 12:30:45 UTC, the moment behind each Last-Modified in the table. The
// conditional rows are built around it: a date of 12:30:45 counts as unmodified, while 12:30:44 is
// one second too old.
const base::Time kModified =
    base::Time(std::chrono::sys_days(std::chrono::year(2023) / std::chrono::June / 1)) +
    std::chrono::hours(12) + std::chrono::minutes(30) + std::chrono::seconds(45);

// The time passed in is 12:30:45.250, but HTTP dates carry whole seconds, so a client can only
// send back 12:30:45. Comparing the two without dropping the fraction would make the content look
// newer and turn the expected 304 into a 200. The checks are EXPECT and not ASSERT, so one bad row
// doesn't hide the rows after it.
TEST(ServeContentTest, MatchesGo) {
  // Built once for all rows; reads name their offset, so a row that stops at byte 9 leaves no
  // position behind for the next.
  Content content = StringContent("0123456789abcdefghijklmnopqrstuvwxyz");
  for (const ContentCase& c : kGoCases) {
    Request request = Request::Make(c.method, "/x");
    for (size_t i = 0; i + 1 < c.request_header.size(); i += 2) {
      request.header.Set(c.request_header[i], c.request_header[i + 1]);
    }
    // Many rows share a method and name, so the headers are added to tell them apart, as in "GET
    // file.txt | Range | bytes=0-9".
    std::string label = std::string(c.method) + " " + c.name;
    for (const std::string& part : c.request_header) label += " | " + part;
    // Sub-second precision must not defeat If-Modified-Since.
    Response response =
        ServeContent(request, c.name, kModified + std::chrono::milliseconds(250), content);
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(SortedHeader(response.header), c.header) << label;
    EXPECT_EQ(BodyOf(response), c.body) << label;
  }
}

// A zero time stands for an unknown one, so the header is left out instead of sending a made-up
// date, and the content is still served in full.
TEST(ServeContentTest, ZeroModtimeHasNoLastModified) {
  Response response =
      ServeContent(Request::Make("GET", "/"), "f.txt", base::kZeroTime, StringContent("abc"));
  EXPECT_FALSE(response.header.Has("Last-Modified"));
  EXPECT_EQ(response.status, 200);
}

// The ETag reaches ServeContent through `preset`, as a caller would supply it. The recorded rows
// have no ETag, so this is where tags are really compared, in both the weak and the strong way.
TEST(ServeContentTest, EtagPreconditions) {
  Header preset;
  // The double quotes are part of the tag, so they appear both here and in the request headers.
  preset.Set("ETag", "\"v1\"");
  Content content = StringContent("0123456789");
  // Builds a new request with a single condition each time, so one condition can't influence the
  // result of the next.
  auto serve = [&](std::string_view key, std::string value) {
    Request request = Request::Make("GET", "/");
    request.header.Set(key, std::move(value));
    return ServeContent(request, "f.txt", kModified, content, preset);
  };
  // If-None-Match takes a list and compares weakly, ignoring the W/ prefix: "v0" doesn't match,
  // W/"v1" does match the current "v1", and the answer is 304.
  Response not_modified = serve("If-None-Match", "\"v0\", W/\"v1\"");
  EXPECT_EQ(not_modified.status, 304);
  // With an ETag present, a 304 drops Last-Modified, as Go's writeNotModified.
  EXPECT_FALSE(not_modified.header.Has("Last-Modified"));
  EXPECT_EQ(serve("If-None-Match", "\"v2\"").status, 200);
  // If-Match asks for the opposite: the request may go ahead only if the current tag is listed, so
  // "v2" against "v1" fails with 412.
  EXPECT_EQ(serve("If-Match", "\"v2\"").status, 412);
  EXPECT_EQ(serve("If-Match", "\"v1\"").status, 200);
  // Made by hand because If-Range has an effect only together with Range, and `serve` sets just
  // one header.
  Request ranged = Request::Make("GET", "/");
  ranged.header.Set("Range", "bytes=0-1");
  ranged.header.Set("If-Range", "\"v1\"");
  EXPECT_EQ(ServeContent(ranged, "f.txt", kModified, content, preset).status, 206);
  // If-Range needs a strong match, which a weak tag can't give even when the text after W/ is
  // equal. The Range is then ignored and the whole content sent with 200, not refused.
  ranged.header.Set("If-Range", "W/\"v1\"");
  EXPECT_EQ(ServeContent(ranged, "f.txt", kModified, content, preset).status, 200);
}

// Two ranges of 2 bytes ask for 4 of 20, so they are sent as parts. Compare the recorded row
// "bytes=0-1,0-40" on 36 bytes: the second range is cut to 36 bytes, the sum of 38 exceeds the
// content, and the whole is sent with 200.
TEST(ServeContentTest, SeveralRangesAsMultipart) {
  Request request = Request::Make("GET", "/");
  // The space after the comma is deliberate input: it has to be skipped when the list is parsed.
  request.header.Set("Range", "bytes=0-1, 5-6");
  Response response =
      ServeContent(request, "f.txt", kModified, StringContent("0123456789abcdefghij"));
  EXPECT_EQ(response.status, 206);
  std::smatch match;
  // Kept in a named variable because `match` holds iterators into the string it searched, which
  // must outlive it.
  std::string type = response.header.Get("Content-Type");
  // The boundary differs between responses, so it is captured here to build the expected body.
  // This is an ASSERT because without a match there would be no boundary to go on with.
  ASSERT_TRUE(
      std::regex_match(type, match, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")))
      << type;
  std::string b = match[1];
  // The first delimiter has no line break before it, while for the later ones the preceding "\r\n"
  // belongs to the delimiter and not to the part's data. The closing one ends in "--". Each part
  // repeats the content's own type, since the response's Content-Type is taken by
  // multipart/byteranges.
  std::string expected = "--" + b +
                         "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                         "charset=utf-8\r\n\r\n01\r\n--" +
                         b +
                         "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; "
                         "charset=utf-8\r\n\r\n56\r\n--" +
                         b + "--\r\n";
  EXPECT_EQ(BodyOf(response), expected);
  // The length covers delimiters and part headers too, not just the 4 bytes of data.
  EXPECT_EQ(response.header.Get("Content-Length"), std::to_string(expected.size()));
}

TEST(ServeContentTest, ServesAFileOverTheServerToCurl) {
  if (!testing::HaveProgram("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  testing::TempDir dir;
  std::string path = dir.File("page.html");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a request can read it. It holds 18 bytes, with "hello" at offsets 6 to 10.
  std::ofstream(path) << "<html>hello</html>";
  // The file is opened again for each request. `path` is captured by reference, which works
  // because it is declared before `server` and so outlives it.
  testing::TestServer server([&](Request& request) {
    base::Result<FileContent> file = OpenFileContent(path);
    if (!file) return Error(file.error().message(), 500);
    return ServeContent(request, path, file->modtime, file->content);
  });
  // With -r curl sends "Range: bytes=6-10", and -i puts the status line and headers in front of
  // the body in the output.
  testing::ProgramResult ranged =
      testing::RunProgram({"curl", "-sS", "-i", "-r", "6-10", server.Url("/")});
  EXPECT_THAT(ranged.output, ::testing::StartsWith("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_THAT(ranged.output, HasSubstr("Content-Range: bytes 6-10/18\r\n"));
  EXPECT_THAT(ranged.output, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  // The blank line ends the headers, so this proves that the body is exactly "hello", with nothing
  // before or after it.
  EXPECT_TRUE(ranged.output.ends_with("\r\n\r\nhello")) << ranged.output;
  // With -I curl sends HEAD, which must report the full 18 bytes although no body follows.
  testing::ProgramResult head = testing::RunProgram({"curl", "-sS", "-I", server.Url("/")});
  EXPECT_THAT(head.output, HasSubstr("Content-Length: 18\r\n"));
  EXPECT_THAT(head.output, HasSubstr("Last-Modified: "));
  // A path that can't be opened gives a failed result, the case the handler above answers with
  // 500.
  EXPECT_FALSE(OpenFileContent(dir.File("missing")));
}

}  // namespace
}  // namespace pelmor::http
