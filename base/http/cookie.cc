/*
 * Turns a Cookie into the text of a Set-Cookie field and reads the pairs of Cookie fields back.
 * Writing is lenient: String drops bad bytes from value and path and leaves out a bad domain, and
 * just a bad name makes it return an empty string, which SetCookie takes as the sign to add
 * nothing. Reading is strict: Read skips a whole pair when its name or value holds a bad byte.
 * Both directions share IsValidName and IsValidValueByte, so they agree on what a name and a value
 * may hold.
 */
#include "base/http/cookie.h"

#include <boost/url/ipv4_address.hpp>

#include "base/http/header.h"
#include "base/http/httptime.h"

namespace pelmor::http {
namespace {

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool IsValidValueByte(unsigned char c) {
  // Space and comma pass: SanitizeValue quotes a value that has them, and ParseValue takes them
  // with or without quotes.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string SanitizeValue(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    // A ';' kept here would end the value early and make the rest read as an attribute.
    if (IsValidValueByte(c)) out += static_cast<char>(c);
  }
  // A space or comma anywhere makes Go quote the value.
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string SanitizePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // Quotes and backslashes stay in a path, unlike in a value; ';' goes because it would end the
    // attribute.
    if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
  }
  return out;
}

// Go's isCookieDomainName: dot-separated labels of letters, digits, '-' and '_'.
bool IsDomainName(std::string_view s) {
  if (s.empty()) return false;
  if (s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if after a dot makes a '-' at the very front fail like one at the start of any
  // later label.
  char last = '.';
  bool non_numeric = false;
  size_t part_len = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      non_numeric = true;
      ++part_len;
    } else if (c >= '0' && c <= '9') {
      ++part_len;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part_len;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (part_len > 63 || part_len == 0) return false;
      part_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || part_len > 63) return false;
  return non_numeric;
}

bool IsValidDomain(std::string_view domain) {
  if (IsDomainName(domain)) return true;
  // An IPv4 address is allowed; an IPv6 one (with colons) is not.
  return domain.find(':') == std::string_view::npos &&
         boost::urls::parse_ipv4_address(domain).has_value();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> ParseValue(std::string_view raw) {
  // The size check keeps a lone quote from counting as both ends; it then fails the byte check
  // below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (!IsValidValueByte(c)) return std::nullopt;
  }
  return std::string(raw);
}

std::vector<Cookie> Read(const Header& header, std::string_view filter) {
  std::vector<Cookie> cookies;
  for (const Header::Field& field : header.fields()) {
    // An exact comparison is enough because Header::Add stores keys in canonical form.
    if (field.key != "Cookie") continue;
    std::string_view line = TrimSpace(field.value);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      // Without the npos case, semi + 1 would wrap to 0 and the loop would never end.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      // The first '=' splits the pair, so "a=b=c" has the value "b=c"; with none, the whole part
      // is the name and the value is empty.
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view raw = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      if (!IsValidName(name)) continue;
      if (!filter.empty() && filter != name) continue;
      std::optional<std::string> value = ParseValue(raw);
      if (!value) continue;
      Cookie cookie;
      cookie.name = std::string(name);
      cookie.value = std::move(*value);
      cookies.push_back(std::move(cookie));
    }
  }
  return cookies;
}

}  // namespace

std::string Cookie::String() const {
  if (!IsValidName(name)) return "";
  std::string out = name + "=" + SanitizeValue(value);
  if (!path.empty()) out += "; Path=" + SanitizePath(path);
  if (!domain.empty() && IsValidDomain(domain)) {
    out += "; Domain=";
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  if (!base::IsZero(expires)) out += "; Expires=" + FormatTime(expires);
  if (max_age > 0) {
    out += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kUnset:
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Header& header) { return Read(header, ""); }

std::optional<Cookie> ReadCookie(const Header& header, std::string_view name) {
  // An empty filter means every cookie to Read, so an empty name would otherwise return the first
  // cookie of the request.
  if (name.empty()) return std::nullopt;
  std::vector<Cookie> cookies = Read(header, name);
  if (cookies.empty()) return std::nullopt;
  return std::move(cookies.front());
}

void SetCookie(Header& header, const Cookie& cookie) {
  std::string text = cookie.String();
  if (!text.empty()) header.Add("Set-Cookie", std::move(text));
}

}  // namespace pelmor::http
