/*
 * Builds requests from a method, target and body, and gives access to their query, form values and
 * cookies. Query and the cookie methods parse again on each call, whereas ParseForm does its work
 * once and keeps both the values and the status. FormValue and PostFormValue call it themselves,
 * so a caller need not do so first.
 */
#include "base/http/request.h"

#include <strings.h>

namespace pelmor::http {
namespace {

// 10 MiB, the limit given to ReadAll for a form body.
constexpr int64_t kMaxFormBytes = 10 << 20;

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Append(Values& into, const Values& from) {
  for (const auto& [key, values] : from.entries()) {
    for (const std::string& value : values) into.Add(key, value);
  }
}

}  // namespace

Request Request::Make(std::string method, std::string_view target, std::string body) {
  Request request;
  request.method = std::move(method);
  request.target = std::string(target);
  size_t question = target.find('?');
  base::Result<std::string> path = PathUnescape(target.substr(0, question));
  // A path with a bad escape is kept as it was written instead of failing the request.
  request.path = path ? *path : std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.raw_query = target.substr(question + 1);
  // Must come before the body is moved from on the next line.
  request.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) request.body = StringSource(std::move(body));
  return request;
}

// Pairs that cannot be parsed go unreported here; ParseForm returns that status.
Values Request::Query() const { return ParseQuery(raw_query).values; }

base::Status Request::ParseForm() {
  // A second run would add every value to form_ again and read a body that is already used up.
  if (form_status_) return *form_status_;
  base::Status status;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string type = MediaType(header.Get("Content-Type"));
    if (type == "application/x-www-form-urlencoded") {
      base::Result<std::string> text = ReadAll(body, kMaxFormBytes);
      if (!text) {
        status = base::Fail(text.error().Is(kErrBodyTooLarge) ? base::Error("http: POST too large")
                                                              : text.error());
      } else {
        ParsedQuery parsed = ParseQuery(*text);
        // The values are kept even when the parse reports an error, so one bad pair does not lose
        // the others.
        post_form_ = std::move(parsed.values);
        if (!parsed.status) status = parsed.status;
      }
    }
  }
  // Body values go in ahead of those from the query, for keys that appear in both.
  Append(form_, post_form_);
  ParsedQuery query = ParseQuery(raw_query);
  // The first error wins: one from the body is not replaced by one from the query, which is still
  // parsed and added.
  if (status && !query.status) status = query.status;
  Append(form_, query.values);
  form_status_ = status;
  return status;
}

// A parse error is ignored, and the lookup uses whatever values were gathered.
std::string Request::FormValue(std::string_view key) {
  (void)ParseForm();
  return form_.Get(key);
}

std::string Request::PostFormValue(std::string_view key) {
  (void)ParseForm();
  return post_form_.Get(key);
}

std::vector<Cookie> Request::Cookies() const { return ReadCookies(header); }

std::optional<Cookie> Request::GetCookie(std::string_view name) const {
  return ReadCookie(header, name);
}

}  // namespace pelmor::http
