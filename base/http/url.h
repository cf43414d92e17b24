// URLs, query and path escaping with the semantics of Go's net/url.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmor::http {

// Go's url.Values: several values per key, encoded in key order.
class Values {
 public:
  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Find(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // "a=1&a=2&b=x+y": keys sorted, values in the order added, QueryEscape on both.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& entries() const {
    return entries_;
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> entries_;
};

// Escapes for a query component: space as "+", every reserved byte as %XX.
std::string QueryEscape(std::string_view s);
// Escapes for one path segment: space as "%20"; "/", ";", "," and "?" escaped.
std::string PathEscape(std::string_view s);
// The inverses; a bad escape fails with `invalid URL escape "%zz"`. QueryUnescape reads "+" as
// a space, PathUnescape keeps it.
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// Go's url.ParseQuery: every pair that parses is kept; the first error is returned beside them.
struct ParsedQuery {
  Values values;
  base::Status status;
};
ParsedQuery ParseQuery(std::string_view query);

// Go's url.URL for absolute and relative references, as url.Parse splits them.
struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x" keeps "x" here
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;        // "host", "host:port", "[::1]:port", ":port"
  bool omit_host = false;  // written without an authority: "scheme:/path"
  std::string path;        // unescaped
  std::string raw_path;    // the path as written, when it is not the default escaping of `path`
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // URL.Hostname and URL.Port: the host without port and brackets, and the port's digits.
  std::string Hostname() const;
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // URL.String: the reassembled reference.
  std::string String() const;
};

// url.Parse. Failures read as Go's *url.Error: `parse "raw": <reason>`.
base::Result<Url> ParseUrl(std::string_view raw);

}  // namespace pelmor::http
