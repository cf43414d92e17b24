// A JSON value whose shape is not known beforehand (the replies of QEMU's monitor, say), on the
// project's own engine: what Go's encoding/json reads into an `any` with Decoder.UseNumber.
//
// Numbers keep their text, so no digit is lost to float64. An object keeps its members in the
// order their keys first came; a repeated key replaces the earlier value in place, as the last one
// wins in Go's map. Encoding writes the keys sorted bytewise, as Go sorts a map's keys, so a
// value encodes to the bytes json.Marshal writes for the map[string]any Go would have decoded.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelmor::base {

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  ~JsonValue();
  JsonValue(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  JsonValue(bool value) : type_(Type::kBool), bool_(value) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) JsonValue(T value)
      : type_(Type::kNumber), text_(std::to_string(value)) {}                      // NOLINT
  JsonValue(std::string value) : type_(Type::kString), text_(std::move(value)) {}  // NOLINT
  JsonValue(std::string_view value) : JsonValue(std::string(value)) {}             // NOLINT
  JsonValue(const char* value) : JsonValue(std::string(value)) {}                  // NOLINT

  static JsonValue Array(std::vector<JsonValue> items = {});
  // Members with repeated keys keep the last value, at the first key's place.
  static JsonValue Object(std::vector<Member> members = {});
  // A number from its JSON text; anything else is an error.
  static Result<JsonValue> Number(std::string_view text);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_object() const { return type_ == Type::kObject; }
  bool is_array() const { return type_ == Type::kArray; }

  std::optional<bool> AsBool() const;
  std::optional<std::string_view> AsString() const;
  // A number whose text is a whole number within int64, as Go's json.Number.Int64 reads it.
  std::optional<std::int64_t> AsInt64() const;
  // A number as float64, as Go's json.Number.Float64 reads it (nullopt past float64's range).
  std::optional<double> AsFloat64() const;
  // The text of a number, empty for other types.
  std::string_view number_text() const { return type_ == Type::kNumber ? text_ : ""; }

  // An array's items and an object's members; empty for other types.
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // The value of `key` in an object; nullptr when absent or when this is no object.
  const JsonValue* Find(std::string_view key) const;

  // Sets `key` of an object (a null becomes an empty object first).
  JsonValue& Set(std::string key, JsonValue value);
  // Appends to an array (a null becomes an empty array first).
  JsonValue& Append(JsonValue value);

  // json.Marshal of the value: compact, keys sorted, Go's escaping.
  std::string Encode() const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  void DropRepeatedKeys();

  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;  // a string's value or a number's text
  std::vector<JsonValue> items_;
  std::vector<Member> members_;

  friend struct json_internal::Codec<JsonValue>;
};

// json.Unmarshal into an `any` with UseNumber: one value, Go's syntax errors; invalid UTF-8 and
// lone surrogates in strings become U+FFFD.
Result<JsonValue> ParseJson(std::string_view text);

namespace json_internal {

template <>
struct Codec<JsonValue> {
  static void Encode(const JsonValue& v, Encoder& e);
  static bool Empty(const JsonValue& v) { return v.is_null(); }
  static void Decode(Decoder& d, JsonValue& v);
  static std::string GoType() { return "interface {}"; }
};

}  // namespace json_internal
}  // namespace pelmor::base
