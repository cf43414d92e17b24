// HTTP header fields as Go's http.Header: keys in canonical form, several values per key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor::http {

// A byte of an HTTP token (RFC 7230 tchar): what header names and cookie names are made of.
bool IsTokenByte(unsigned char c);

// Equal when ASCII letters are folded to one case, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" becomes "Content-Type". A key holding a
// space or a byte outside the token set is returned unchanged, as Go does.
std::string CanonicalHeaderKey(std::string_view key);

// Fields in the order they were added; lookups ignore case.
class Header {
 public:
  struct Field {
    std::string key;
    std::string value;
  };

  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of `key` with `value`.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace pelmor::http
