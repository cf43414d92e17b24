#include "base/json_value.h"

#include <algorithm>
#include <charconv>

#include "base/quote.h"

namespace pelmor::base {

JsonValue::~JsonValue() {
  // Children are taken apart one level at a time, so that a deep value does not recurse.
  if (items_.empty() && members_.empty()) return;
  std::vector<JsonValue> pending;
  auto adopt = [&pending](JsonValue& v) {
    for (JsonValue& item : v.items_) pending.push_back(std::move(item));
    for (Member& m : v.members_) pending.push_back(std::move(m.second));
    v.items_.clear();
    v.members_.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object(std::vector<Member> members) {
  JsonValue v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  v.DropRepeatedKeys();
  return v;
}

void JsonValue::DropRepeatedKeys() {
  if (members_.size() < 2) return;
  // By key, then by place: a run of one key keeps its first place and its last value.
  std::vector<std::size_t> order(members_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return members_[a].first < members_[b].first;
  });
  std::vector<bool> keep(members_.size(), true);
  bool repeated = false;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && members_[order[j]].first == members_[order[i]].first) {
      keep[order[j]] = false;
      ++j;
    }
    if (j - i > 1) {
      repeated = true;
      members_[order[i]].second = std::move(members_[order[j - 1]].second);
    }
    i = j;
  }
  if (!repeated) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

Result<JsonValue> JsonValue::Number(std::string_view text) {
  Result<JsonValue> v = ParseJson(text);
  if (!v || v->type_ != Type::kNumber || v->text_.size() != text.size()) {
    return Fail(Errorf("json: invalid number literal {}", Quote(text)));
  }
  return v;
}

std::optional<bool> JsonValue::AsBool() const {
  if (type_ != Type::kBool) return std::nullopt;
  return bool_;
}

std::optional<std::string_view> JsonValue::AsString() const {
  if (type_ != Type::kString) return std::nullopt;
  return text_;
}

std::optional<std::int64_t> JsonValue::AsInt64() const {
  if (type_ != Type::kNumber) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<double> JsonValue::AsFloat64() const {
  if (type_ != Type::kNumber) return std::nullopt;
  return json_internal::ParseFloat(text_, false);
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  if (type_ == Type::kNull) type_ = Type::kObject;
  for (Member& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return m.second;
    }
  }
  return members_.emplace_back(std::move(key), std::move(value)).second;
}

JsonValue& JsonValue::Append(JsonValue value) {
  if (type_ == Type::kNull) type_ = Type::kArray;
  return items_.emplace_back(std::move(value));
}

std::string JsonValue::Encode() const {
  // Every part of a value is valid JSON by construction, so encoding cannot fail.
  return *EncodeJson(*this);
}

Result<JsonValue> ParseJson(std::string_view text) { return DecodeJson<JsonValue>(text); }

namespace json_internal {

// Encoding and decoding walk with a stack of their own rather than by recursion: a value may
// nest as deep as the scanner allows (10,000 levels), more than a thread's stack holds frames for.
void Codec<JsonValue>::Encode(const JsonValue& root, Encoder& e) {
  struct Open {
    const JsonValue* value;
    std::vector<const JsonValue::Member*> sorted;  // an object's members by key
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const JsonValue* v = &root;
  while (v != nullptr) {
    switch (v->type_) {
      case JsonValue::Type::kNull:
        e.Null();
        break;
      case JsonValue::Type::kBool:
        e.Bool(v->bool_);
        break;
      case JsonValue::Type::kNumber:
        e.out() += v->text_;
        break;
      case JsonValue::Type::kString:
        e.String(v->text_);
        break;
      case JsonValue::Type::kArray:
        e.Char('[');
        open.push_back({v, {}});
        break;
      case JsonValue::Type::kObject: {
        e.Char('{');
        std::vector<const JsonValue::Member*> sorted;
        sorted.reserve(v->members_.size());
        for (const JsonValue::Member& m : v->members_) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        open.push_back({v, std::move(sorted)});
        break;
      }
    }
    // The next value to write, closing the containers that are done.
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Open& o = open.back();
      const bool array = o.value->type_ == JsonValue::Type::kArray;
      const std::size_t size = array ? o.value->items_.size() : o.sorted.size();
      if (o.next == size) {
        e.Char(array ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (o.next > 0) e.Char(',');
      if (array) {
        v = &o.value->items_[o.next++];
      } else {
        const JsonValue::Member* m = o.sorted[o.next++];
        e.String(m->first);
        e.Char(':');
        v = &m->second;
      }
    }
  }
}

void Codec<JsonValue>::Decode(Decoder& d, JsonValue& root) {
  // The containers being filled, innermost last. Each is an element of the one before it, which
  // grows again only once the inner one is closed, so the pointers stay valid.
  std::vector<JsonValue*> open;
  JsonValue* v = &root;
  std::string key;
  while (v != nullptr) {
    *v = JsonValue();
    switch (d.Peek()) {
      case Kind::kNull:
        d.Skip();
        break;
      case Kind::kBool:
        *v = JsonValue(d.Bool());
        break;
      case Kind::kNumber:
        v->type_ = JsonValue::Type::kNumber;
        v->text_ = std::string(d.Number());
        break;
      case Kind::kString:
        *v = JsonValue(d.String());
        break;
      case Kind::kArray:
        v->type_ = JsonValue::Type::kArray;
        d.BeginArray();
        open.push_back(v);
        break;
      case Kind::kObject:
        v->type_ = JsonValue::Type::kObject;
        d.BeginObject();
        open.push_back(v);
        break;
    }
    // The next value to read, closing the containers that are done.
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      JsonValue& c = *open.back();
      if (c.type_ == JsonValue::Type::kArray) {
        if (d.NextElement()) {
          v = &c.items_.emplace_back();
          continue;
        }
      } else if (d.NextKey(key)) {
        v = &c.members_.emplace_back(std::move(key), JsonValue()).second;
        continue;
      } else {
        c.DropRepeatedKeys();
      }
      open.pop_back();
    }
  }
}

}  // namespace json_internal
}  // namespace pelmor::base
