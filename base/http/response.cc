/*
 * Builds the plain-text, error and redirect responses that handlers return, and guesses a content
 * type from a body's first bytes. NotFound goes through Error, and Error through Response::Text,
 * so the shared headers and newline are set in one place. DetectContentType tries byte-order
 * marks, then markup, then magic numbers, and last a scan for control bytes. Nothing here keeps
 * state between calls.
 */
#include "base/http/response.h"

#include <array>

#include "base/http/request.h"
#include "base/http/status.h"

namespace pelmor::http {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Only `data` is folded, so `prefix` has to be in upper case; a lower-case letter in it would
// never match.
bool StartsWithFold(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Go's htmlSig: a tag name (case-insensitive) followed by a space or '>'.
bool MatchesHtml(std::string_view data) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  // The byte after the tag must end it, so "<B" does not claim "<BODY>" ('O' follows) and the loop
  // goes on to "<BODY". Data that stops right after a tag name does not match.
  for (std::string_view tag : kTags) {
    if (StartsWithFold(data, tag) && data.size() > tag.size() &&
        (data[tag.size()] == ' ' || data[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text; so do bytes from
// 0x7F up, which lets UTF-8 through.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the '&' of an entity just written is not escaped again: "a<b&c"
  // gives "a&lt;b&amp;c".
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response Response::Text(int status, std::string text) {
  Response response;
  response.status = status;
  response.header.Set("Content-Type", std::string(kTextPlain));
  response.body = std::move(text);
  return response;
}

Response Error(std::string_view text, int status) {
  Response response = Response::Text(status, std::string(text) + "\n");
  response.header.Set("X-Content-Type-Options", "nosniff");
  return response;
}

Response NotFound() { return Error("404 page not found", 404); }

Response Redirect(const Request& request, std::string_view url, int status) {
  Response response;
  response.status = status;
  response.header.Set("Location", std::string(url));
  // HEAD gets the type GET would have but no body; other methods get neither. `url` is escaped for
  // the link only, where a quote would end the attribute.
  if (request.method == "GET" || request.method == "HEAD") {
    response.header.Set("Content-Type", "text/html; charset=utf-8");
    if (request.method == "GET") {
      response.body =
          "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    }
  }
  return response;
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  // Byte-order marks come before the whitespace is skipped.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE")) {
    return "text/plain; charset=utf-16" + std::string(data[0] == '\xFE' ? "be" : "le");
  }
  if (data.starts_with("\xEF\xBB\xBF")) return std::string(kTextPlain);
  std::string_view text = data;
  // Only the HTML and XML checks use `text`; the others need their signature at byte 0. So "\n
  // <html>" is HTML, but " %PDF-1.7" ends as plain text.
  while (!text.empty() && IsWhitespace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  if (MatchesHtml(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.starts_with(std::string_view("\x1F\x8B\x08", 3))) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  // The explicit length is needed: the signature starts with a NUL, so the bare literal would
  // convert to an empty view, which every body starts with.
  if (data.starts_with(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return std::string(kTextPlain);
}

}  // namespace pelmor::http
