/*
 * Turns datagrams into DnsMessage values and back. ParseDnsMessage walks one Reader through the
 * header, the questions and three record sections and gives up at the first error it cannot keep
 * as opaque data; EncodeDnsMessage feeds one Writer in the same order and hands out its bytes only
 * when the whole message was written. Name lengths are counted alike on both sides: a length byte
 * per label, the label, and a final zero. A change to a record's layout touches parseData,
 * writeData and EncodedSizeBound together.
 */
#include "reverse-proxy/dns_message.h"

#include <algorithm>
#include <map>

#include "base/strings.h"

namespace pelmor::reverseproxy {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;

// Folds ASCII letters only and ignores the locale, so bytes of 0x80 and above, as in UTF-8 labels,
// are compared as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// A reader over the datagram that fails instead of running past its end.
class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}

  base::Result<std::uint8_t> u8() {
    if (pos_ + 1 > wire_.size()) return base::Fail(short_());
    return static_cast<std::uint8_t>(wire_[pos_++]);
  }
  base::Result<std::uint16_t> u16() {
    if (pos_ + 2 > wire_.size()) return base::Fail(short_());
    std::uint16_t v = static_cast<std::uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  base::Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return base::Fail(hi.error());
    auto lo = u16();
    if (!lo) return base::Fail(lo.error());
    return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
  }
  base::Result<std::string_view> bytes(std::size_t n) {
    if (pos_ + n > wire_.size()) return base::Fail(short_());
    std::string_view v = wire_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  // A name at the current position; compression pointers may only lead to earlier bytes, which
  // also bounds the number of jumps.
  base::Result<DnsName> name() {
    DnsName out;
    // Starts at 1 for the closing zero byte: a.local counts 1 + 2 + 6 = 9. Labels reached through
    // pointers count too, so compression cannot carry a name past 255.
    std::size_t total = 1;
    std::size_t at = pos_;
    std::size_t limit = pos_;  // a pointer must lead before the start of what it continues
    bool jumped = false;
    while (true) {
      if (at >= wire_.size()) return base::Fail(short_());
      const std::uint8_t len = byte(at);
      if ((len & 0xC0) == 0xC0) {
        if (at + 2 > wire_.size()) return base::Fail(short_());
        // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12, the
        // first after the header.
        const std::size_t target = ((len & 0x3F) << 8) | byte(at + 1);
        // The target must be strictly lower each time, so a pointer to itself is refused and the
        // loop ends. A name that starts at 40 may jump to 12, and from there only below 12.
        if (target >= limit) return base::Fail(base::Error("dns: compression pointer forward"));
        // The first jump alone sets where reading resumes: right after the two pointer bytes,
        // wherever the labels themselves lie.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      // Past this test the top two bits are clear, so `len` is at most 63 and needs no check
      // against kMaxLabel.
      if ((len & 0xC0) != 0) return base::Fail(base::Error("dns: bad label type"));
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > wire_.size()) return base::Fail(short_());
      total += 1 + len;
      if (total > kMaxName) return base::Fail(base::Error("dns: name longer than 255 bytes"));
      out.labels.emplace_back(wire_.substr(at + 1, len));
      at += 1 + len;
    }
  }

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return wire_.size(); }
  bool done() const { return pos_ == wire_.size(); }

 private:
  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(wire_[at]); }
  static base::Error short_() { return base::Error("dns: message too short"); }
  std::string_view wire_;
  std::size_t pos_ = 0;
};

// Takes the reader of the whole message, not a slice, because a name in the data may point back to
// earlier bytes. `end` marks the record's border instead, and finish refuses data that stops short
// of it or runs over it.
base::Result<DnsData> parseData(Reader& r, std::uint16_t type, std::size_t length) {
  const std::size_t end = r.pos() + length;
  if (end > r.size()) return base::Fail(base::Error("dns: message too short"));
  auto finish = [&](DnsData data) -> base::Result<DnsData> {
    if (r.pos() != end)
      return base::Fail(base::Errorf("dns: type {} data of a wrong length", type));
    return data;
  };
  switch (type) {
    case kTypeA:
    case kTypeAAAA: {
      const std::size_t want = type == kTypeA ? 4 : 16;
      if (length != want)
        return base::Fail(base::Errorf("dns: type {} data of a wrong length", type));
      auto b = r.bytes(want);
      if (!b) return base::Fail(b.error());
      if (type == kTypeA) {
        ARecord a;
        std::copy(b->begin(), b->end(), a.addr.begin());
        return a;
      }
      AAAARecord a;
      std::copy(b->begin(), b->end(), a.addr.begin());
      return a;
    }
    case kTypePTR: {
      auto n = r.name();
      if (!n) return base::Fail(n.error());
      return finish(PTRRecord{std::move(*n)});
    }
    case kTypeSRV: {
      SRVRecord s;
      for (std::uint16_t* field : {&s.priority, &s.weight, &s.port}) {
        auto v = r.u16();
        if (!v) return base::Fail(v.error());
        *field = *v;
      }
      auto n = r.name();
      if (!n) return base::Fail(n.error());
      s.target = std::move(*n);
      return finish(std::move(s));
    }
    case kTypeTXT: {
      TXTRecord t;
      while (r.pos() < end) {
        auto len = r.u8();
        if (!len) return base::Fail(len.error());
        if (r.pos() + *len > end) return base::Fail(base::Error("dns: TXT string past its record"));
        auto s = r.bytes(*len);
        if (!s) return base::Fail(s.error());
        t.strings.emplace_back(*s);
      }
      return finish(std::move(t));
    }
    case kTypeNSEC: {
      NSECRecord n;
      auto next = r.name();
      if (!next) return base::Fail(next.error());
      n.next = std::move(*next);
      // -1 lets window 0 come first; after that each window must be higher than the last, which
      // keeps `types` ascending and free of duplicates.
      int last_window = -1;
      while (r.pos() < end) {
        auto window = r.u8();
        if (!window) return base::Fail(window.error());
        auto len = r.u8();
        if (!len) return base::Fail(len.error());
        if (*window <= last_window || *len == 0 || *len > 32 || r.pos() + *len > end) {
          return base::Fail(base::Error("dns: bad NSEC bitmap"));
        }
        last_window = *window;
        auto bits = r.bytes(*len);
        if (!bits) return base::Fail(bits.error());
        for (std::size_t i = 0; i < bits->size(); ++i) {
          for (int bit = 0; bit < 8; ++bit) {
            if ((static_cast<std::uint8_t>((*bits)[i]) & (0x80 >> bit)) != 0) {
              // Bit 0 is the highest of its byte: in window 0, byte 3 with 0x08 set is bit 4, so
              // the type is 3 * 8 + 4 = 28, AAAA.
              n.types.push_back(static_cast<std::uint16_t>((*window << 8) | (i * 8 + bit)));
            }
          }
        }
      }
      return finish(std::move(n));
    }
    default: {
      auto b = r.bytes(length);
      if (!b) return base::Fail(b.error());
      return OpaqueRecord{std::string(*b)};
    }
  }
}

base::Result<DnsRecord> parseRecord(Reader& r) {
  DnsRecord rec;
  auto name = r.name();
  if (!name) return base::Fail(name.error());
  rec.name = std::move(*name);
  auto type = r.u16();
  if (!type) return base::Fail(type.error());
  auto klass = r.u16();
  if (!klass) return base::Fail(klass.error());
  auto ttl = r.u32();
  if (!ttl) return base::Fail(ttl.error());
  auto length = r.u16();
  if (!length) return base::Fail(length.error());
  rec.type = *type;
  rec.klass = *klass;
  rec.ttl = *ttl;
  // Data that its type cannot explain stays as bytes when its length is sound: one peer's odd
  // NSEC must not hide the address beside it in the same message.
  Reader data_reader = r;
  // Works on a copy: after a failure `r` still stands at the start of the data, so the fallback
  // below reads the full length from there. A length past the end of the message fails in both and
  // ends the parse.
  auto data = parseData(data_reader, rec.type, *length);
  if (data) {
    rec.data = std::move(*data);
    r = data_reader;
    return rec;
  }
  auto bytes = r.bytes(*length);
  if (!bytes) return base::Fail(bytes.error());
  rec.data = OpaqueRecord{std::string(*bytes)};
  return rec;
}

// Writes a message, remembering where each name suffix went for compression.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view b) { out_.append(b); }

  // Checks first, so a bad name writes nothing and a length byte stays below 64, where it cannot
  // be taken for a pointer. Suffixes are remembered even with `compress` off, so later names may
  // point into one that was written whole.
  base::Status name(const DnsName& n, bool compress) {
    if (auto ok = n.Check(); !ok) return ok;
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      const std::string key = suffixKey(n, i);
      if (compress) {
        if (auto found = offsets_.find(key); found != offsets_.end()) {
          // A pointer ends the name, so no zero byte follows. A suffix first written at offset
          // 300, which is 0x12C, becomes C1 2C.
          u16(static_cast<std::uint16_t>(0xC000 | found->second));
          return {};
        }
      }
      // A pointer has 14 bits for the offset, so suffixes further on are not remembered and get
      // written out again. emplace keeps the earlier offset when the key exists.
      if (out_.size() < 0x3FFF) offsets_.emplace(key, out_.size());
      u8(static_cast<std::uint8_t>(n.labels[i].size()));
      bytes(n.labels[i]);
    }
    u8(0);
    return {};
  }

  std::size_t size() const { return out_.size(); }
  void patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<char>(v >> 8);
    out_[at + 1] = static_cast<char>(v);
  }
  std::string take() { return std::move(out_); }

 private:
  // The length byte keeps one label `a.b` apart from the labels `a` and `b`. Letters are lowered,
  // so names that differ in case share bytes and a reader sees the spelling written first.
  static std::string suffixKey(const DnsName& n, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      key.push_back(static_cast<char>(n.labels[i].size()));
      for (char c : n.labels[i]) key.push_back(lower(c));
    }
    return key;
  }
  std::string out_;
  std::map<std::string, std::size_t> offsets_;
};

base::Status writeData(Writer& w, const DnsData& data) {
  if (auto* a = std::get_if<ARecord>(&data)) {
    w.bytes({reinterpret_cast<const char*>(a->addr.data()), a->addr.size()});
  } else if (auto* a6 = std::get_if<AAAARecord>(&data)) {
    w.bytes({reinterpret_cast<const char*>(a6->addr.data()), a6->addr.size()});
  } else if (auto* p = std::get_if<PTRRecord>(&data)) {
    return w.name(p->target, true);
  } else if (auto* s = std::get_if<SRVRecord>(&data)) {
    w.u16(s->priority);
    w.u16(s->weight);
    w.u16(s->port);
    return w.name(s->target, false);
  } else if (auto* t = std::get_if<TXTRecord>(&data)) {
    if (t->strings.empty()) w.u8(0);
    for (const std::string& s : t->strings) {
      if (s.size() > 255) return base::Fail(base::Error("dns: TXT string longer than 255 bytes"));
      w.u8(static_cast<std::uint8_t>(s.size()));
      w.bytes(s);
    }
  } else if (auto* n = std::get_if<NSECRecord>(&data)) {
    if (auto ok = w.name(n->next, false); !ok) return ok;
    std::map<int, std::array<std::uint8_t, 32>> windows;
    for (std::uint16_t type : n->types) {
      auto& bits = windows[type >> 8];
      bits[(type & 0xFF) / 8] |= static_cast<std::uint8_t>(0x80 >> (type % 8));
    }
    for (const auto& [window, bits] : windows) {
      // Trailing zero bytes are left out: types 1 and 28 need 4 bytes. A window exists only with a
      // bit set, so the length is at least 1, which parseData demands.
      std::size_t len = bits.size();
      while (len > 0 && bits[len - 1] == 0) --len;
      w.u8(static_cast<std::uint8_t>(window));
      w.u8(static_cast<std::uint8_t>(len));
      w.bytes({reinterpret_cast<const char*>(bits.data()), len});
    }
  } else {
    w.bytes(std::get<OpaqueRecord>(data).bytes);
  }
  return {};
}

base::Status writeRecord(Writer& w, const DnsRecord& rec) {
  if (auto ok = w.name(rec.name, true); !ok) return ok;
  w.u16(rec.type);
  w.u16(rec.klass);
  w.u32(rec.ttl);
  // The length is not known until the data is written, since a compressed target may shrink, so a
  // zero holds its place. An A record grows the output by 6 bytes from here, and 6 - 2 = 4 is
  // patched in.
  const std::size_t length_at = w.size();
  w.u16(0);
  if (auto ok = writeData(w, rec.data); !ok) return ok;
  const std::size_t length = w.size() - length_at - 2;
  if (length > 0xFFFF) return base::Fail(base::Error("dns: record data longer than 65535 bytes"));
  w.patch16(length_at, static_cast<std::uint16_t>(length));
  return {};
}

std::size_t nameSize(const DnsName& n) {
  std::size_t size = 1;
  for (const std::string& label : n.labels) size += 1 + label.size();
  return size;
}

}  // namespace

DnsName DnsName::FromDotted(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  DnsName n;
  if (text.empty()) return n;
  n.labels = base::Split(text, ".");
  return n;
}

DnsName DnsName::Prefixed(std::string first, const DnsName& rest) {
  DnsName n;
  n.labels.reserve(rest.labels.size() + 1);
  n.labels.push_back(std::move(first));
  n.labels.insert(n.labels.end(), rest.labels.begin(), rest.labels.end());
  return n;
}

std::string DnsName::Dotted() const { return base::Join(labels, "."); }

base::Status DnsName::Check() const {
  for (const std::string& label : labels) {
    // An empty label would be written as a zero length byte, which ends the name on the wire. The
    // root name, with no labels, passes.
    if (label.empty()) return base::Fail(base::Error("empty label"));
    if (label.size() > kMaxLabel) {
      return base::Fail(base::Errorf("label of {} bytes, more than {}", label.size(), kMaxLabel));
    }
  }
  if (nameSize(*this) > kMaxName) {
    return base::Fail(base::Errorf("name of {} bytes, more than {}", nameSize(*this), kMaxName));
  }
  return {};
}

bool DnsName::operator==(const DnsName& other) const {
  // The counts are compared first because std::equal takes its second range to be at least as long
  // as the first.
  return labels.size() == other.labels.size() &&
         std::equal(labels.begin(), labels.end(), other.labels.begin(), equalFold);
}

// Target names inside the data compare without case through DnsName, while TXT strings have to
// match byte for byte.
bool DnsRecord::SameRecord(const DnsRecord& other) const {
  return type == other.type && (klass & ~kClassTopBit) == (other.klass & ~kClassTopBit) &&
         name == other.name && data == other.data;
}

base::Result<DnsMessage> ParseDnsMessage(std::string_view wire) {
  Reader r(wire);
  DnsMessage m;
  std::uint16_t counts[4];
  auto id = r.u16();
  auto flags = r.u16();
  if (!id || !flags) return base::Fail(base::Error("dns: message too short"));
  m.id = *id;
  m.flags = *flags;
  for (std::uint16_t& count : counts) {
    auto c = r.u16();
    if (!c) return base::Fail(c.error());
    count = *c;
  }
  // The counts are the sender's word and nothing is reserved for them. Each entry consumes bytes,
  // so a count too high for the message ends in an error.
  for (int i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    auto name = r.name();
    if (!name) return base::Fail(name.error());
    auto type = r.u16();
    if (!type) return base::Fail(type.error());
    auto klass = r.u16();
    if (!klass) return base::Fail(klass.error());
    m.questions.push_back({std::move(*name), *type, *klass});
  }
  for (int section = 1; section < 4; ++section) {
    auto& into = section == 1 ? m.answers : section == 2 ? m.authorities : m.additionals;
    for (int i = 0; i < counts[section]; ++i) {
      auto rec = parseRecord(r);
      if (!rec) return base::Fail(rec.error());
      into.push_back(std::move(*rec));
    }
  }
  if (!r.done()) return base::Fail(base::Error("dns: bytes after the last record"));
  return m;
}

base::Result<std::string> EncodeDnsMessage(const DnsMessage& message) {
  // Counts are 16 bits on the wire, and a larger one would be cut by the casts below. The size of
  // the whole message is not limited here; a caller can pack with EncodedSizeBound.
  if (message.questions.size() > 0xFFFF || message.answers.size() > 0xFFFF ||
      message.authorities.size() > 0xFFFF || message.additionals.size() > 0xFFFF) {
    return base::Fail(base::Error("dns: too many entries in a section"));
  }
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  w.u16(static_cast<std::uint16_t>(message.questions.size()));
  w.u16(static_cast<std::uint16_t>(message.answers.size()));
  w.u16(static_cast<std::uint16_t>(message.authorities.size()));
  w.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const DnsQuestion& q : message.questions) {
    if (auto ok = w.name(q.name, true); !ok) return base::Fail(base::Wrapf(ok.error(), "dns"));
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const DnsRecord& rec : *section) {
      if (auto ok = writeRecord(w, rec); !ok) {
        return base::Fail(base::Wrapf(ok.error(), "dns: {}", rec.name.Dotted()));
      }
    }
  }
  return w.take();
}

std::size_t EncodedSizeBound(const DnsRecord& record) {
  std::size_t data = 0;
  if (auto* p = std::get_if<PTRRecord>(&record.data)) {
    data = nameSize(p->target);
  } else if (auto* s = std::get_if<SRVRecord>(&record.data)) {
    data = 6 + nameSize(s->target);
  } else if (auto* t = std::get_if<TXTRecord>(&record.data)) {
    data = 1;
    for (const std::string& str : t->strings) data += 1 + str.size();
  } else if (auto* n = std::get_if<NSECRecord>(&record.data)) {
    // A full window takes 2 + 32 = 34 bytes; the 64 + 34 = 98 counted here stay above that for
    // types below 256.
    data = nameSize(n->next) + 2 * 256 / 8 + 34;
  } else if (auto* o = std::get_if<OpaqueRecord>(&record.data)) {
    data = o->bytes.size();
  } else {
    data = std::holds_alternative<ARecord>(record.data) ? 4 : 16;
  }
  // 10 is type 2, class 2, TTL 4 and length 2. An A record for a.local comes to 9 + 10 + 4 = 23;
  // the 12-byte message header is not in it.
  return nameSize(record.name) + 10 + data;
}

}  // namespace pelmor::reverseproxy
