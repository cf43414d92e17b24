/*
 * Keeps query parameters as an ordered map from key to a list of values, and converts between that
 * map and query text. ParseQuery cuts the text at each "&", decodes both halves of a pair and adds
 * them; Encode walks the map the other way. The percent coding itself is left to Escape and
 * Unescape, with the mode choosing the rules for a query or a path segment.
 */
#include "base/http/url.h"

#include "base/http/url_escape.h"

namespace pelmor::http {

using internal::Escape;
using internal::Mode;
using internal::Unescape;

std::string Values::Get(std::string_view key) const {
  const std::vector<std::string>* values = Find(key);
  return values == nullptr || values->empty() ? "" : values->front();
}

// The pointer leads into the map itself: later Set and Add calls on the key show through it, and
// Del of the key leaves it dangling.
const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

bool Values::Has(std::string_view key) const { return entries_.find(key) != entries_.end(); }

void Values::Set(std::string_view key, std::string value) {
  entries_[std::string(key)] = {std::move(value)};
}

void Values::Add(std::string_view key, std::string value) {
  entries_[std::string(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : entries_) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : values) {
      // A written pair holds at least "=", so empty output surely means that no pair came before,
      // even with an empty key and value.
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
base::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}
base::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Mode::kPathSegment);
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery parsed;
  auto fail = [&](base::Error error) {
    // The status converts to true while it holds no error, so later failures do not replace the
    // first.
    if (parsed.status) parsed.status = base::Fail(std::move(error));
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail(base::Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped "=" or "&" stays data. Only the first "="
    // counts: "a=b=c" gives key "a" and value "b=c", and a bare "a" gives an empty value.
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    base::Result<std::string> key = QueryUnescape(raw_key);
    if (!key) {
      fail(key.error());
      continue;
    }
    base::Result<std::string> value = QueryUnescape(raw_value);
    if (!value) {
      fail(value.error());
      continue;
    }
    parsed.values.Add(*key, std::move(*value));
  }
  return parsed;
}

}  // namespace pelmor::http
