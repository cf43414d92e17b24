/*
 * Answers a request for a block of content, with support for conditional requests, byte ranges and
 * type detection. ServeContent first settles the preconditions, which may end in 304 or 412, then
 * fixes the Content-Type, parses the Range header and lays out the answer as a list of pieces.
 * PieceSource later streams those pieces, reading the content only when the body is pulled. The
 * layout and the stream must agree, because Content-Length is computed from the pieces before any
 * byte is read.
 */
#include "base/http/content.h"

#include <charconv>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/http/httptime.h"

namespace pelmor::http {
namespace {

// kNone means that the header is absent or unusable, so the decision passes to the next check; the
// other two are real outcomes.
enum class Cond { kNone, kTrue, kFalse };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Go's scanETag: a W/"..." or "..." at the start of s, and what follows it.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  // From `W/"a", "b"` this returns `W/"a"` and `, "b"`. A missing quote, or a blank or control
  // character inside the tag, gives an empty pair, which callers read as "no tag".
  s = Trim(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail the comparison.
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// A weak tag begins with W, not a quote, so it does not match even an identical copy of itself.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// If-Match and If-None-Match lists; `weak` picks the comparison, `star` the answer to "*".
Cond MatchList(std::string_view list, std::string_view etag, bool weak, Cond star, Cond hit,
               Cond miss) {
  // Looking weakly for `"b"` in `"a", W/"b"`: the first tag differs, the comma is skipped, and the
  // second matches once W/ is removed. With the strong comparison the same list is a miss. A
  // malformed tag ends the search, and whatever follows it is not considered.
  while (true) {
    list = Trim(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return star;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (weak ? WeakMatch(tag, etag) : StrongMatch(tag, etag)) return hit;
    list = rest;
  }
  return miss;
}

std::optional<int64_t> Seconds(std::string_view text) {
  base::Result<base::Time> t = ParseTime(text);
  if (!t) return std::nullopt;
  return t->UnixSeconds();
}

int64_t UnixSeconds(base::Time t) { return t.UnixSeconds(); }

// Modified no later than the header's date (sub-second precision dropped, as Last-Modified).
Cond NotAfter(std::string_view header, base::Time modtime) {
  // Without a modification time, or with a date that does not parse, the header is treated as if
  // it were not sent.
  if (header.empty() || base::IsZero(modtime)) return Cond::kNone;
  std::optional<int64_t> t = Seconds(header);
  if (!t) return Cond::kNone;
  return UnixSeconds(modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

struct Range {
  int64_t start = 0;
  int64_t length = 0;
  // The end is inclusive: start 0 and length 500 of 1000 read "bytes 0-499/1000".
  std::string ContentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// Go's strconv.ParseInt(s, 10, 64): an optional sign and decimal digits.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is removed here. Trailing characters
  // and values beyond 64 bits give nullopt.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// Go's parseRange: the ranges, or the text of the 416 answer.
base::Result<std::vector<Range>> ParseRange(std::string_view s, int64_t size) {
  std::vector<Range> ranges;
  if (s.empty()) return ranges;
  auto invalid = [] { return base::Fail(base::Error(std::string(kInvalidRange))); };
  if (!s.starts_with("bytes=")) return invalid();
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    // Without a further comma substr takes all that is left, and the loop ends after this part.
    // Empty parts are passed over.
    std::string_view part = Trim(s.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view start = Trim(part.substr(0, dash));
      std::string_view end = Trim(part.substr(dash + 1));
      Range range;
      if (start.empty()) {
        if (end.empty() || end[0] == '-') return invalid();
        std::optional<int64_t> n = ParseInt(end);
        if (!n || *n < 0) return invalid();
        // A suffix longer than the content is cut to its size, so start cannot go below 0.
        int64_t suffix = std::min(*n, size);
        range.start = size - suffix;
        range.length = size - range.start;
        ranges.push_back(range);
      } else {
        std::optional<int64_t> first = ParseInt(start);
        if (!first || *first < 0) return invalid();
        // A range that starts past the end is dropped, not refused; the request fails only if no
        // other range remains.
        if (*first >= size) {
          no_overlap = true;
        } else {
          range.start = *first;
          if (end.empty()) {
            range.length = size - range.start;
          } else {
            std::optional<int64_t> last = ParseInt(end);
            // Also catches a negative end, as the start is at least 0.
            if (!last || range.start > *last) return invalid();
            range.length = std::min(*last, size - 1) - range.start + 1;
          }
          ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return base::Fail(base::Error(std::string(kNoOverlap)));
  return ranges;
}

// One piece of a streamed answer: literal text, or a span of the content.
struct Piece {
  // Empty text marks a span of the content, so a literal piece must not be empty.
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
};

BodySource PieceSource(Content content, std::vector<Piece> pieces) {
  struct State {
    Content content;
    std::vector<Piece> pieces;
    size_t index = 0;
    int64_t done = 0;
  };
  // Held by shared_ptr so that copies of the returned function share one position in the pieces.
  auto state = std::make_shared<State>(State{std::move(content), std::move(pieces)});
  return [state](std::span<char> buffer) -> base::Result<size_t> {
    while (state->index < state->pieces.size()) {
      Piece& piece = state->pieces[state->index];
      int64_t total = piece.text.empty() ? piece.length : static_cast<int64_t>(piece.text.size());
      // Finished and zero-length pieces are stepped over here, since returning 0 for one would
      // tell the reader that the body has ended.
      if (state->done >= total) {
        ++state->index;
        state->done = 0;
        continue;
      }
      // A call serves one piece at most, so it may return less than the buffer holds even in the
      // middle of a body.
      size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), total - state->done));
      if (!piece.text.empty()) {
        std::memcpy(buffer.data(), piece.text.data() + state->done, want);
        state->done += static_cast<int64_t>(want);
        return want;
      }
      base::Result<size_t> n =
          state->content.read_at(piece.offset + state->done, buffer.first(want));
      if (!n) return n;
      // The length was already promised in the header, so content that ends early must be an error
      // and not a normal end.
      if (*n == 0) return base::Fail(base::Error("http: content ended early"));
      state->done += static_cast<int64_t>(*n);
      return *n;
    }
    return 0;
  };
}

std::string Boundary() {
  std::random_device random;
  std::string out;
  // Thirty random bytes, each written as two hex digits, make a boundary of 60 characters.
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", random() & 0xff);
  return out;
}

// A 304 carries no body, so the fields that describe one are removed. Last-Modified goes as well
// when there is an Etag, the stronger validator.
Response NotModified(Response response) {
  response.status = 304;
  response.header.Del("Content-Type");
  response.header.Del("Content-Length");
  response.header.Del("Content-Encoding");
  if (response.header.Has("Etag")) response.header.Del("Last-Modified");
  return response;
}

}  // namespace

// Expects the dot as part of the extension and ignores ASCII case, so ".JPG" gives "image/jpeg".
// An empty answer makes ServeContent look at the bytes instead.
std::string TypeByExtension(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : kTypes) {
    if (ext == lower) return std::string(type);
  }
  return "";
}

Content StringContent(std::string text) {
  // Copies of the Content share this one string, which lives until the last read_at is gone.
  auto data = std::make_shared<const std::string>(std::move(text));
  Content content;
  content.size = static_cast<int64_t>(data->size());
  content.read_at = [data](int64_t offset, std::span<char> buffer) -> base::Result<size_t> {
    // An offset at or past the end reads nothing; this also keeps the subtraction below from
    // wrapping.
    if (offset >= static_cast<int64_t>(data->size())) return 0;
    size_t n = std::min(buffer.size(), data->size() - static_cast<size_t>(offset));
    std::memcpy(buffer.data(), data->data() + offset, n);
    return n;
  };
  return content;
}

Response ServeContent(const Request& request, std::string_view name, base::Time modtime,
                      const Content& content, Header preset) {
  Response response;
  response.header = std::move(preset);
  if (!base::IsZero(modtime)) response.header.Set("Last-Modified", FormatTime(modtime));
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  // Comes from the caller's preset header. With no Etag, the tag lists below can match only
  // through "*".
  const std::string etag = response.header.Get("Etag");

  // Preconditions in the order of RFC 7232 section 6, as Go's checkPreconditions.
  Cond match = Cond::kNone;
  if (std::string im = request.header.Get("If-Match"); !im.empty()) {
    match = MatchList(im, etag, false, Cond::kTrue, Cond::kTrue, Cond::kFalse);
  }
  // The date is consulted only when If-Match was not sent; a tag list always gives a definite
  // answer.
  if (match == Cond::kNone) match = NotAfter(request.header.Get("If-Unmodified-Since"), modtime);
  if (match == Cond::kFalse) {
    response.status = 412;
    return response;
  }
  Cond none_match = Cond::kNone;
  if (std::string inm = request.header.Get("If-None-Match"); !inm.empty()) {
    // The outcomes are reversed here: a matching tag makes the condition "none match" false, so
    // the client's copy is current.
    none_match = MatchList(inm, etag, true, Cond::kFalse, Cond::kFalse, Cond::kTrue);
  }
  if (none_match == Cond::kFalse) {
    // Reads are answered with 304; for other methods the same match means that the request must
    // not go ahead.
    if (get_or_head) return NotModified(std::move(response));
    response.status = 412;
    return response;
  }
  if (none_match == Cond::kNone && get_or_head &&
      NotAfter(request.header.Get("If-Modified-Since"), modtime) == Cond::kTrue) {
    return NotModified(std::move(response));
  }
  std::string range_header = request.header.Get("Range");
  if (!range_header.empty() && get_or_head) {
    // If-Range asks for the part only if the content is unchanged. A weak or different tag, or a
    // date that is not the exact same second, drops the range and the whole content is sent.
    if (std::string ir = request.header.Get("If-Range"); !ir.empty()) {
      bool keep = false;
      if (auto [tag, rest] = ScanETag(ir); !tag.empty()) {
        keep = StrongMatch(tag, etag);
      } else if (!base::IsZero(modtime)) {
        std::optional<int64_t> t = Seconds(ir);
        keep = t && *t == UnixSeconds(modtime);
      }
      if (!keep) range_header.clear();
    }
  }

  std::string type;
  if (response.header.Has("Content-Type")) {
    type = response.header.Get("Content-Type");
  } else {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // The dot must belong to the last path segment: "a.b/c" has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      type = TypeByExtension(name.substr(dot));
    }
    if (type.empty()) {
      char sample[512];
      size_t got = 0;
      // Loops because read_at may return fewer bytes than asked; it stops at 512 bytes, at the end
      // of the content or at an error.
      while (got < sizeof sample && static_cast<int64_t>(got) < content.size) {
        base::Result<size_t> n =
            content.read_at(static_cast<int64_t>(got), std::span<char>(sample + got, 512 - got));
        if (!n || *n == 0) break;
        got += *n;
      }
      type = DetectContentType(std::string_view(sample, got));
    }
    response.header.Set("Content-Type", type);
  }

  const int64_t size = content.size;
  base::Result<std::vector<Range>> ranges = ParseRange(range_header, size);
  if (!ranges) {
    Response error = Error(ranges.error().message(), 416);
    for (const Header::Field& field : response.header.fields()) {
      // Error's own fields win, so the values prepared for the content do not replace those of the
      // error text.
      if (!error.header.Has(field.key)) error.header.Add(field.key, field.value);
    }
    if (ranges.error().message() == kNoOverlap) {
      error.header.Set("Content-Range", fmt::format("bytes */{}", size));
    }
    return error;
  }
  // For a size of 1000, "bytes=0-799,200-999" adds up to 1600, so the ranges are cleared and the
  // last branch below sends everything once.
  int64_t total = 0;
  for (const Range& range : *ranges) total += range.length;
  // More bytes than the whole file: probably an attack or a confused client; send it all.
  if (total > size) ranges->clear();

  std::vector<Piece> pieces;
  int64_t send_size = size;
  if (ranges->size() == 1) {
    const Range& range = ranges->front();
    response.status = 206;
    response.header.Set("Content-Range", range.ContentRange(size));
    pieces.push_back(Piece{"", range.start, range.length});
    send_size = range.length;
  } else if (ranges->size() > 1) {
    // multipart/byteranges as Go's mime/multipart writes it: part headers sorted by key.
    std::string boundary = Boundary();
    response.status = 206;
    response.header.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // Summed again from the part headers, the ranges and the closing line, to equal exactly what
    // PieceSource will produce.
    send_size = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      const Range& range = (*ranges)[i];
      std::string head =
          fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                      i == 0 ? "" : "\r\n", boundary, range.ContentRange(size), type);
      // Must stay before the move below, which leaves head without its text.
      send_size += static_cast<int64_t>(head.size()) + range.length;
      pieces.push_back(Piece{std::move(head), 0, 0});
      pieces.push_back(Piece{"", range.start, range.length});
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    send_size += static_cast<int64_t>(tail.size());
    pieces.push_back(Piece{std::move(tail), 0, 0});
  } else {
    // For empty content this piece has length 0, and PieceSource steps over it straight to the
    // end.
    pieces.push_back(Piece{"", 0, size});
  }
  response.header.Set("Accept-Ranges", "bytes");
  // With an encoding preset by the caller, no length is promised.
  if (!response.header.Has("Content-Encoding")) {
    response.header.Set("Content-Length", std::to_string(send_size));
  }
  // HEAD gets the same status and fields as GET, but no body.
  if (request.method != "HEAD") response.body_source = PieceSource(content, std::move(pieces));
  return response;
}

}  // namespace pelmor::http
