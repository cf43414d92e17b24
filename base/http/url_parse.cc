/*
 * Turns URL text into a Url and a Url back into text. ParseUrl cuts the fragment off at the first
 * '#', ParseReference peels scheme, query and authority from what is left, and the remainder is
 * the path. Path and fragment are stored decoded, with the written form beside them when escaping
 * the decoded text would not reproduce it. String, EscapedPath and EscapedFragment use that
 * written form while it still decodes to the current field, so a change to `path` takes effect
 * even if `raw_path` is left as it was.
 */
#include <algorithm>

#include "base/http/url.h"
#include "base/http/url_escape.h"
#include "base/quote.h"

namespace pelmor::http {
namespace {

using internal::Escape;
using internal::Mode;
using internal::ShouldEscape;
using internal::Unescape;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

struct Split {
  std::string_view host;
  std::string_view port;
};

// Splits at the last colon if what follows is a valid port, then drops the brackets. "[::1]:80"
// gives "::1" and "80"; in "[::1]" the last colon is followed by "1]", which is no port, so the
// whole text stays the host and becomes "::1".
Split SplitHostPort(std::string_view host_port) {
  Split out{host_port, {}};
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    out.host = host_port.substr(0, colon);
    out.port = host_port.substr(colon + 1);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

base::Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::Error("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

// Checks the port's syntax and decodes the host, keeping brackets and port in the result;
// SplitHostPort takes them apart later.
base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::Error("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
    // A zone is decoded in a mode of its own, so the text is cut in three: "[fe80::1%25eth0]:8080"
    // becomes "[fe80::1", "%25eth0" and "]:8080", and the joined result is "[fe80::1%eth0]:8080".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return base::Fail(before.error());
      auto zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text) return base::Fail(zone_text.error());
      auto after = Unescape(host.substr(close), Mode::kHost);
      if (!after) return base::Fail(after.error());
      return *before + *zone_text + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

// Runs on the text before decoding, hence '%' is in the list. '@' is there because ParseAuthority
// splits at the last one, which leaves earlier ones in the user part.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

base::Status ParseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  // The host comes first, so when both halves are faulty the host's error is the one reported.
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return base::Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Fail(base::Error("net/url: invalid userinfo"));
  // The first colon ends the name, and later ones belong to the password. Without a colon,
  // substr(0, npos) takes the whole text and has_password stays false, which keeps "u@h" distinct
  // from "u:@h".
  size_t colon = userinfo.find(':');
  auto username = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!username) return base::Fail(username.error());
  url.has_user = true;
  url.username = std::move(*username);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return base::Fail(password.error());
    url.has_password = true;
    url.password = std::move(*password);
  }
  return {};
}

// Whether `s` is a valid escaping of some path: Go's validEncoded.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // Accepted without looking at the digits after it: KeepsRaw calls Unescape next, and that
      // fails on a malformed escape.
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
  }
  return true;
}

// The raw form is kept only when it is not what escaping the decoded text would give back.
base::Status SetEscaped(std::string_view raw, Mode mode, std::string& decoded, std::string& kept) {
  auto unescaped = Unescape(raw, mode);
  if (!unescaped) return base::Fail(unescaped.error());
  decoded = std::move(*unescaped);
  // "/a%20b" decodes to "/a b", which escapes to the same text, so nothing is kept. "/a%2fb"
  // decodes to "/a/b", which would be written back with a plain slash, so the raw text is kept.
  kept = Escape(decoded, mode) == raw ? "" : std::string(raw);
  return {};
}

// Whether the text as written still spells the decoded one, so String gives it back.
bool KeepsRaw(const std::string& raw, const std::string& decoded, Mode mode) {
  // A raw form with characters that need escaping is passed over: "/a b" is stored as written, yet
  // String gives "/a%20b".
  if (raw.empty() || !ValidEncoded(raw, mode)) return false;
  auto unescaped = Unescape(raw, mode);
  return unescaped && *unescaped == decoded;
}

base::Status ParseReference(std::string_view raw, Url& url) {
  // The cast matters where char is signed: UTF-8 bytes would be negative there, count as below
  // 0x20 and make "/é" an error.
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::Fail(base::Error("net/url: invalid control character in URL"));
  }
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  auto split = GetScheme(raw);
  if (!split) return base::Fail(split.error());
  url.scheme = std::string(split->scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = split->rest;
  // A single '?' at the very end leaves an empty query, so a flag records it for String. "/x?a?"
  // has two and is cut at the first, giving the query "a?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    // With a scheme and no leading slash the rest is opaque and is stored undecoded: "mailto:a@b"
    // gives "a@b".
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    // Such a colon would read as the end of a scheme. "./a:b" and "a/b:c" pass, as their colon
    // comes after the first slash.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Fail(base::Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto status = ParseAuthority(authority, url); !status) return status;
  } else if (!url.scheme.empty() && rooted) {
    url.omit_host = true;  // "scheme:/path" has no authority at all, unlike "scheme:///path"
  }
  return SetEscaped(rest, Mode::kPath, url.path, url.raw_path);
}

}  // namespace

std::string Url::Hostname() const { return std::string(SplitHostPort(host).host); }
std::string Url::Port() const { return std::string(SplitHostPort(host).port); }

std::string Url::EscapedPath() const {
  if (KeepsRaw(raw_path, path, Mode::kPath)) return raw_path;
  // Pairs with the early return in ParseReference, which stores a lone star without a raw form.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (KeepsRaw(raw_fragment, fragment, Mode::kFragment)) return raw_fragment;
  return Escape(fragment, Mode::kFragment);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = !omit_host || !host.empty() || has_user;
    if (authority && (!scheme.empty() || !host.empty() || has_user)) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += Escape(username, Mode::kUserPassword);
        if (has_password) {
          out += ':';
          out += Escape(password, Mode::kUserPassword);
        }
        out += '@';
      }
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string escaped_path = EscapedPath();
    // Without the slash, host "h" and path "a" would run together as "ha".
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    // Nothing stands before the path here, so a path "a:b" would be read back as scheme "a";
    // "./a:b" is not.
    if (out.empty() &&
        escaped_path.substr(0, escaped_path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

base::Result<Url> ParseUrl(std::string_view raw) {
  Url url;
  // The first '#' ends the reference, so a '?' or another '#' after it is part of the fragment.
  size_t hash = raw.find('#');
  std::string_view reference = raw.substr(0, hash);
  // As Go does, a fault before the fragment names the text without it.
  auto fail = [](std::string_view text, const base::Status& status) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(text), status.error().message()));
  };
  if (auto status = ParseReference(reference, url); !status) return fail(reference, status);
  if (hash != std::string_view::npos) {
    auto status = SetEscaped(raw.substr(hash + 1), Mode::kFragment, url.fragment, url.raw_fragment);
    if (!status) return fail(raw, status);
  }
  return url;
}

}  // namespace pelmor::http
