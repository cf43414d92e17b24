// JSON records that read and write the same bytes as Go's encoding/json does for the same struct.
//
// A record is a plain struct; its mapping is declared beside it, at namespace scope:
//
//   struct Alert {
//     std::string key;
//     std::string kind;
//     std::optional<std::string> body;
//   };
//   PELMOR_JSON_FIELDS(Alert, (key, "key"), (kind, "kind"), (body, "body", kOmitEmpty));
//
// Keys are written in declaration order. Field types: bool, integers (Go's int is std::int64_t;
// a 32-bit field is int32 in error texts), double/float, std::string, Duration (integer
// nanoseconds), Time and OffsetTime (RFC 3339), Bytes (base64), RawJson, JsonValue (Go's `any`),
// other records, std::vector, std::map<std::string, T> and std::optional of any of these. A
// std::vector or std::map writes [] or {} when empty; wrap it in std::optional where Go's nil
// slice or map writes null (a failed decode leaves such a nil one nil, as Go does).
//
// The engine is the project's own and lives in json.cc; this header holds only the walker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::base {

// Go's []byte: written as standard base64 with padding.
using Bytes = std::vector<std::uint8_t>;

// Go's json.RawMessage: the exact text of a value as read; written back compacted, as Go does.
// Empty text stands for Go's nil RawMessage and writes null.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

enum class DecodeMode {
  kLenient,  // unknown keys are ignored
  kStrict,   // unknown keys are refused, as Go's Decoder.DisallowUnknownFields
};

// Field options for PELMOR_JSON_FIELDS.
inline constexpr unsigned kOmitEmpty = 1;  // Go's ",omitempty"

namespace json_internal {

class Encoder {
 public:
  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Float(double value, bool is_float32);
  void String(std::string_view value);
  void Base64(std::span<const std::uint8_t> bytes);
  void Raw(const RawJson& raw);
  void Char(char c) { out_.push_back(c); }
  void Fail(Error error);

  bool failed() const { return error_.has_value(); }
  std::string& out() { return out_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::string out_;
  std::optional<Error> error_;
};

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// A cursor over text the scanner has already accepted, so reads need no syntax checks. Type
// errors are saved (the first one wins) and decoding goes on, as Go's decodeState does.
class Decoder {
 public:
  Decoder(std::string_view text, DecodeMode mode) : text_(text), mode_(mode) {}

  Kind Peek();
  void Skip();
  bool Bool();
  std::string_view Number();
  std::string String();
  // The next value, a string, as it stands (quotes included), and whether the bytes between its
  // quotes are its value as they are (ASCII, no escapes), so that no unquoting is needed.
  struct StringText {
    std::string_view literal;
    bool plain;
  };
  StringText StringLiteral();
  std::string_view Raw();
  void BeginArray();
  // Steps to the next element; false (and the closing bracket consumed) at the end, and false
  // once decoding was aborted.
  bool NextElement();
  void BeginObject();
  // Reads the next key and its colon; false (and the closing brace consumed) at the end, and
  // false once decoding was aborted.
  bool NextKey(std::string& key);

  // Number readers: false when the next value is null (the target is left alone) or when an
  // error was saved.
  bool Int(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view go_type);
  bool Uint(std::uint64_t& out, std::uint64_t max, std::string_view go_type);
  bool Float(double& out, bool is_float32, std::string_view go_type);

  // Whether a value of `kind` comes next. A null is skipped (Go leaves the target alone) and any
  // other kind saves WrongKind's error; both answer false.
  bool Expect(Kind kind, std::string_view go_type);
  // Saves Go's "cannot unmarshal <kind> into ..." for the next value and skips it.
  void WrongKind(std::string_view go_type);
  void TypeError(std::string_view value, std::string_view go_type);
  void SaveError(Error error);
  // Ends decoding at once with `error`, in place of any saved one, as Go's decoder returns the
  // error of a value's own UnmarshalJSON: no further element, key or field is read.
  void Abort(Error error);
  bool aborted() const { return aborted_; }
  // How many errors were met so far, saved or not, to tell whether a value's decoding failed.
  std::size_t errors() const { return errors_; }

  DecodeMode mode() const { return mode_; }
  // The JSON names of the fields being decoded, outermost first, and the innermost record.
  std::vector<std::string_view>& field_stack() { return field_stack_; }
  std::string_view& record_name() { return record_name_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  void SkipSpace();

  std::string_view text_;
  std::size_t pos_ = 0;
  DecodeMode mode_;
  std::vector<std::string_view> field_stack_;
  std::string_view record_name_;
  std::optional<Error> error_;
  bool aborted_ = false;
  std::size_t errors_ = 0;
};

struct FieldInfo {
  std::string_view key;
  unsigned options;
  void (*encode)(const void* record, Encoder& e);
  bool (*empty)(const void* record);
  void (*decode)(void* record, Decoder& d);
};

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
};

// A JSON number as Go's strconv.ParseFloat reads it (64 or 32 bits), without regard to the locale:
// an underflow reads as zero, an overflow as nullopt.
std::optional<double> ParseFloat(std::string_view text, bool is_float32);

void EncodeRecord(const RecordInfo& info, const void* record, Encoder& e);
void DecodeRecord(const RecordInfo& info, void* record, Decoder& d);

Result<std::string> Encode(void (*encode)(const void*, Encoder&), const void* value, bool indent);
// Whole input (json.Unmarshal) or its first value (json.Decoder.Decode).
Status Decode(std::string_view text, DecodeMode mode, bool first_value_only,
              void (*decode)(void*, Decoder&), void* value);

// Codec<T>: Encode, Empty (for omitempty), Decode and GoType (for error texts).
template <typename T, typename = void>
struct Codec;

template <>
struct Codec<bool> {
  static void Encode(bool v, Encoder& e) { e.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static void Decode(Decoder& d, bool& v);
  static std::string GoType() { return "bool"; }
};

template <typename T>
constexpr std::string_view GoIntegerName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    if constexpr (sizeof(T) == 8) return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    if constexpr (sizeof(T) == 8) return "uint64";
  }
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
  static void Encode(T v, Encoder& e) {
    if constexpr (std::is_signed_v<T>) {
      e.Int(v);
    } else {
      e.Uint(v);
    }
  }
  static bool Empty(T v) { return v == 0; }
  static void Decode(Decoder& d, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t n;
      if (d.Int(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), GoType())) {
        v = static_cast<T>(n);
      }
    } else {
      std::uint64_t n;
      if (d.Uint(n, std::numeric_limits<T>::max(), GoType())) v = static_cast<T>(n);
    }
  }
  static std::string GoType() { return std::string(GoIntegerName<T>()); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, double> || std::is_same_v<T, float>>> {
  static constexpr bool kIs32 = std::is_same_v<T, float>;
  static void Encode(T v, Encoder& e) { e.Float(v, kIs32); }
  static bool Empty(T v) { return v == 0; }
  static void Decode(Decoder& d, T& v) {
    double n;
    if (d.Float(n, kIs32, GoType())) v = static_cast<T>(n);
  }
  static std::string GoType() { return kIs32 ? "float32" : "float64"; }
};

template <>
struct Codec<std::string> {
  static void Encode(const std::string& v, Encoder& e) { e.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Decode(Decoder& d, std::string& v);
  static std::string GoType() { return "string"; }
};

template <>
struct Codec<Duration> {
  static void Encode(Duration v, Encoder& e) { e.Int(v.count()); }
  static bool Empty(Duration v) { return v.count() == 0; }
  static void Decode(Decoder& d, Duration& v);
  static std::string GoType() { return "time.Duration"; }
};

// Go's time.Time is a struct, so omitempty never leaves it out. A time that does not parse ends
// decoding at once, with Go's error, and leaves the zero time, as Go's Time.UnmarshalJSON does.
template <>
struct Codec<Time> {
  static void Encode(Time v, Encoder& e);
  static bool Empty(Time) { return false; }
  static void Decode(Decoder& d, Time& v);
  static std::string GoType() { return "time.Time"; }
};

// The same, shown in (and read with) its own UTC offset.
template <>
struct Codec<OffsetTime> {
  static void Encode(const OffsetTime& v, Encoder& e);
  static bool Empty(const OffsetTime&) { return false; }
  static void Decode(Decoder& d, OffsetTime& v);
  static std::string GoType() { return "time.Time"; }
};

template <>
struct Codec<Bytes> {
  static void Encode(const Bytes& v, Encoder& e) { e.Base64(v); }
  static bool Empty(const Bytes& v) { return v.empty(); }
  static void Decode(Decoder& d, Bytes& v);
  static std::string GoType() { return "[]uint8"; }
};

template <>
struct Codec<RawJson> {
  static void Encode(const RawJson& v, Encoder& e) { e.Raw(v); }
  static bool Empty(const RawJson& v) { return v.text.empty(); }
  static void Decode(Decoder& d, RawJson& v) { v.text = std::string(d.Raw()); }
  static std::string GoType() { return "json.RawMessage"; }
};

// Which types stand for Go's nil-able slices and maps inside a std::optional, and whether the
// value of `kind` was stored in one (a []byte takes a string only when its base64 reads).
template <typename T>
struct NilAble {
  static constexpr bool kIs = false;
};
template <typename T>
struct NilAble<std::vector<T>> {
  static constexpr bool kIs = true;
  static bool Took(Kind kind, bool failed) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return kind == Kind::kArray || (kind == Kind::kString && !failed);
    }
    return kind == Kind::kArray;
  }
};
template <typename T>
struct NilAble<std::map<std::string, T>> {
  static constexpr bool kIs = true;
  static bool Took(Kind kind, bool) { return kind == Kind::kObject; }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void Encode(const std::optional<T>& v, Encoder& e) {
    if (v) {
      Codec<T>::Encode(*v, e);
    } else {
      e.Null();
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static void Decode(Decoder& d, std::optional<T>& v) {
    const Kind kind = d.Peek();
    if (kind == Kind::kNull) {
      d.Skip();
      v.reset();
      return;
    }
    if constexpr (NilAble<T>::kIs) {
      // Go's nil slice, map or []byte stays nil unless the value could be stored in it.
      if (!v) {
        const std::size_t errors = d.errors();
        T fresh{};
        Codec<T>::Decode(d, fresh);
        if (NilAble<T>::Took(kind, d.errors() != errors)) v = std::move(fresh);
        return;
      }
    }
    if (!v) v.emplace();
    Codec<T>::Decode(d, *v);
  }
  static std::string GoType() { return "*" + Codec<T>::GoType(); }
};

template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void Encode(const std::vector<T>& v, Encoder& e) {
    e.Char('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) e.Char(',');
      Codec<T>::Encode(v[i], e);
    }
    e.Char(']');
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Decode(Decoder& d, std::vector<T>& v) {
    if (d.Peek() == Kind::kNull) v.clear();
    if (!d.Expect(Kind::kArray, GoType())) return;
    // As Go does, elements already present are decoded into rather than replaced.
    std::size_t n = 0;
    d.BeginArray();
    while (d.NextElement()) {
      if (n == v.size()) v.emplace_back();
      Codec<T>::Decode(d, v[n++]);
    }
    // An aborted decode leaves the slice as long as it had grown, as Go's does.
    if (!d.aborted()) v.resize(n);
  }
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  // std::map orders keys bytewise, as Go sorts map keys.
  static void Encode(const std::map<std::string, T>& v, Encoder& e) {
    e.Char('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) e.Char(',');
      first = false;
      e.String(key);
      e.Char(':');
      Codec<T>::Encode(value, e);
    }
    e.Char('}');
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static void Decode(Decoder& d, std::map<std::string, T>& v) {
    if (d.Peek() == Kind::kNull) v.clear();
    if (!d.Expect(Kind::kObject, GoType())) return;
    // Go keeps entries already in the map and decodes each value into a fresh element.
    std::string key;
    d.BeginObject();
    while (d.NextKey(key)) {
      T element{};
      Codec<T>::Decode(d, element);
      if (!d.aborted()) v.insert_or_assign(key, std::move(element));
    }
  }
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
};

template <typename T>
concept Record = requires {
  PelmorJsonRecord(static_cast<const T*>(nullptr));
};

template <Record T>
struct Codec<T> {
  static const RecordInfo& Info() { return PelmorJsonRecord(static_cast<const T*>(nullptr)); }
  static void Encode(const T& v, Encoder& e) { EncodeRecord(Info(), &v, e); }
  // Go's omitempty never leaves out a struct.
  static bool Empty(const T&) { return false; }
  static void Decode(Decoder& d, T& v) { DecodeRecord(Info(), &v, d); }
  static std::string GoType() { return std::string(Info().name); }
};

template <typename T>
void EncodeValue(const void* value, Encoder& e) {
  Codec<T>::Encode(*static_cast<const T*>(value), e);
}
template <typename T>
void DecodeValue(void* value, Decoder& d) {
  Codec<T>::Decode(d, *static_cast<T*>(value));
}

template <typename M>
struct MemberOf;
template <typename C, typename F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

template <auto M>
struct FieldOps {
  using Class = typename MemberOf<decltype(M)>::Class;
  using Field = typename MemberOf<decltype(M)>::Field;
  static void Encode(const void* r, Encoder& e) {
    Codec<Field>::Encode(static_cast<const Class*>(r)->*M, e);
  }
  static bool Empty(const void* r) { return Codec<Field>::Empty(static_cast<const Class*>(r)->*M); }
  static void Decode(void* r, Decoder& d) { Codec<Field>::Decode(d, static_cast<Class*>(r)->*M); }
};

template <auto M>
constexpr FieldInfo MakeField(std::string_view key, unsigned options = 0) {
  return FieldInfo{key, options, &FieldOps<M>::Encode, &FieldOps<M>::Empty, &FieldOps<M>::Decode};
}

}  // namespace json_internal

// json.Marshal: compact, keys in declaration order, HTML characters escaped as Go does. Fails
// only for values Go refuses (NaN and infinities, a RawJson that is not valid JSON).
template <typename T>
Result<std::string> EncodeJson(const T& value) {
  return json_internal::Encode(&json_internal::EncodeValue<T>, &value, false);
}

// json.MarshalIndent(value, "", "  ").
template <typename T>
Result<std::string> EncodeJsonIndent(const T& value) {
  return json_internal::Encode(&json_internal::EncodeValue<T>, &value, true);
}

// json.Unmarshal into an existing value: fields absent from the input keep what they hold.
// The whole input must be one value; trailing data is a syntax error.
template <typename T>
Status DecodeJsonInto(std::string_view text, T& value, DecodeMode mode = DecodeMode::kLenient) {
  return json_internal::Decode(text, mode, false, &json_internal::DecodeValue<T>, &value);
}

template <typename T>
Result<T> DecodeJson(std::string_view text, DecodeMode mode = DecodeMode::kLenient) {
  T value{};
  if (Status s = DecodeJsonInto(text, value, mode); !s) return Fail(s.error());
  return value;
}

// json.NewDecoder(r).Decode: reads the first value of the input and ignores whatever follows.
template <typename T>
Result<T> DecodeFirstJson(std::string_view text, DecodeMode mode = DecodeMode::kLenient) {
  T value{};
  Status s = json_internal::Decode(text, mode, true, &json_internal::DecodeValue<T>, &value);
  if (!s) return Fail(s.error());
  return value;
}

}  // namespace pelmor::base

// PELMOR_JSON_FIELDS(Type, (member, "key"[, options])...) declares Type's JSON mapping. Use it at
// namespace scope, in the namespace of Type, right after the struct.
#define PELMOR_JSON_FIELDS(Type, ...)                                                     \
  inline const ::pelmor::base::json_internal::RecordInfo& PelmorJsonRecord(const Type*) { \
    [[maybe_unused]] constexpr unsigned kOmitEmpty = ::pelmor::base::kOmitEmpty;          \
    static constexpr ::pelmor::base::json_internal::FieldInfo kFields[] = {               \
        PELMOR_JSON_FOR_EACH_(PELMOR_JSON_FIELD_, Type, __VA_ARGS__)};                    \
    static constexpr ::pelmor::base::json_internal::RecordInfo kInfo{#Type, kFields};     \
    return kInfo;                                                                         \
  }                                                                                       \
  static_assert(true, "")

// Implementation of the macro above: a bounded recursive expansion over the field list.
#define PELMOR_JSON_FIELD_(Type, spec) \
  PELMOR_JSON_CALL_(PELMOR_JSON_ENTRY_, (Type, PELMOR_JSON_UNPAREN_ spec))
#define PELMOR_JSON_UNPAREN_(...) __VA_ARGS__
#define PELMOR_JSON_CALL_(macro, args) macro args
#define PELMOR_JSON_ENTRY_(Type, member, ...) \
  ::pelmor::base::json_internal::MakeField<&Type::member>(__VA_ARGS__),
#define PELMOR_JSON_PARENS_ ()
#define PELMOR_JSON_EXPAND_(...) \
  PELMOR_JSON_EXPAND4_(          \
      PELMOR_JSON_EXPAND4_(PELMOR_JSON_EXPAND4_(PELMOR_JSON_EXPAND4_(__VA_ARGS__))))
#define PELMOR_JSON_EXPAND4_(...) \
  PELMOR_JSON_EXPAND3_(           \
      PELMOR_JSON_EXPAND3_(PELMOR_JSON_EXPAND3_(PELMOR_JSON_EXPAND3_(__VA_ARGS__))))
#define PELMOR_JSON_EXPAND3_(...) \
  PELMOR_JSON_EXPAND2_(           \
      PELMOR_JSON_EXPAND2_(PELMOR_JSON_EXPAND2_(PELMOR_JSON_EXPAND2_(__VA_ARGS__))))
#define PELMOR_JSON_EXPAND2_(...) \
  PELMOR_JSON_EXPAND1_(           \
      PELMOR_JSON_EXPAND1_(PELMOR_JSON_EXPAND1_(PELMOR_JSON_EXPAND1_(__VA_ARGS__))))
#define PELMOR_JSON_EXPAND1_(...) __VA_ARGS__
#define PELMOR_JSON_FOR_EACH_(macro, Type, ...) \
  __VA_OPT__(PELMOR_JSON_EXPAND_(PELMOR_JSON_FOR_EACH_STEP_(macro, Type, __VA_ARGS__)))
#define PELMOR_JSON_FOR_EACH_STEP_(macro, Type, first, ...) \
  macro(Type, first)                                        \
      __VA_OPT__(PELMOR_JSON_FOR_EACH_AGAIN_ PELMOR_JSON_PARENS_(macro, Type, __VA_ARGS__))
#define PELMOR_JSON_FOR_EACH_AGAIN_() PELMOR_JSON_FOR_EACH_STEP_
