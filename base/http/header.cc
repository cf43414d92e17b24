/*
 * Keeps header fields in one list in order of arrival and finds them by a linear search that
 * ignores case. Add is where keys become canonical, and Set goes through it, so stored keys have
 * one spelling whatever the caller wrote.
 */
#include "base/http/header.h"

#include <strings.h>

#include <algorithm>

namespace pelmor::http {
bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first, so the call below stays within both views, which need not end in
  // a null byte.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTokenByte(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is checked before any letter changes, so a bad key comes back untouched rather
  // than half converted.
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter after '-' starts a new word: "x-FORWARDED-for" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  for (const Field& field : fields_) {
    if (EqualFold(field.key, key)) return field.value;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> values;
  for (const Field& field : fields_) {
    if (EqualFold(field.key, key)) values.push_back(field.value);
  }
  return values;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& field) { return EqualFold(field.key, key); });
}

void Header::Set(std::string_view key, std::string value) {
  // Removing first means a replaced field moves to the end of the list.
  Del(key);
  Add(key, std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  fields_.push_back(Field{CanonicalHeaderKey(key), std::move(value)});
}

void Header::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& field) { return EqualFold(field.key, key); });
}

}  // namespace pelmor::http
