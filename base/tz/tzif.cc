#include "base/tz/tzif.h"

#include <optional>

namespace pelmor::tz::internal {

namespace {

// Far beyond any real zone; keeps sums of offsets and times from overflowing.
constexpr int64_t kMaxOffset = 7 * 86400;

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::optional<std::string_view> bytes(size_t n) {
    if (n > data_.size()) return std::nullopt;
    std::string_view result = data_.substr(0, n);
    data_.remove_prefix(n);
    return result;
  }
  // Big-endian two's complement integer of `n` bytes (4 or 8).
  std::optional<int64_t> integer(size_t n) {
    std::optional<std::string_view> raw = bytes(n);
    if (!raw) return std::nullopt;
    uint64_t value = 0;
    for (unsigned char c : *raw) value = value << 8 | c;
    if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
    return static_cast<int64_t>(value);
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

struct Header {
  char version = 0;
  int64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

std::optional<Header> readHeader(Reader& reader) {
  std::optional<std::string_view> magic = reader.bytes(4);
  if (!magic || *magic != "TZif") return std::nullopt;
  std::optional<std::string_view> version = reader.bytes(16);  // version and 15 reserved
  if (!version) return std::nullopt;
  Header header;
  header.version = (*version)[0];
  int64_t* counts[] = {&header.isutcnt, &header.isstdcnt, &header.leapcnt,
                       &header.timecnt, &header.typecnt,  &header.charcnt};
  for (int64_t* count : counts) {
    std::optional<int64_t> value = reader.integer(4);
    if (!value || *value < 0) return std::nullopt;
    *count = *value;
  }
  if (header.typecnt == 0) return std::nullopt;
  return header;
}

// The size of a data block with `time_size`-byte times.
size_t blockSize(const Header& h, size_t time_size) {
  int64_t size = h.timecnt * static_cast<int64_t>(time_size) + h.timecnt + h.typecnt * 6 +
                 h.charcnt + h.leapcnt * static_cast<int64_t>(time_size + 4) + h.isstdcnt +
                 h.isutcnt;
  return static_cast<size_t>(size);
}

std::optional<ZoneData> readBlock(Reader& reader, const Header& h, size_t time_size) {
  ZoneData data;
  std::vector<int64_t> times;
  for (int64_t i = 0; i < h.timecnt; ++i) {
    std::optional<int64_t> when = reader.integer(time_size);
    if (!when) return std::nullopt;
    times.push_back(*when);
  }
  std::optional<std::string_view> indices = reader.bytes(static_cast<size_t>(h.timecnt));
  if (!indices) return std::nullopt;
  struct RawType {
    int64_t offset;
    bool dst;
    size_t abbreviation;
  };
  std::vector<RawType> types;
  for (int64_t i = 0; i < h.typecnt; ++i) {
    std::optional<int64_t> offset = reader.integer(4);
    std::optional<std::string_view> flags = reader.bytes(2);
    if (!offset || !flags) return std::nullopt;
    types.push_back({*offset, (*flags)[0] != 0, static_cast<unsigned char>((*flags)[1])});
  }
  std::optional<std::string_view> chars = reader.bytes(static_cast<size_t>(h.charcnt));
  if (!chars) return std::nullopt;
  // Leap seconds and the standard/UT indicators do not change civil time; skip them.
  if (!reader.bytes(static_cast<size_t>(h.leapcnt) * (time_size + 4) +
                    static_cast<size_t>(h.isstdcnt + h.isutcnt))) {
    return std::nullopt;
  }

  for (const RawType& type : types) {
    if (type.abbreviation >= chars->size()) return std::nullopt;
    // RFC 8536 bounds offsets to keep arithmetic on them safe.
    if (type.offset <= -kMaxOffset || type.offset >= kMaxOffset) return std::nullopt;
    std::string_view name = chars->substr(type.abbreviation);
    name = name.substr(0, name.find('\0'));
    data.zones.push_back({std::string(name), static_cast<int>(type.offset), type.dst});
  }
  for (int64_t i = 0; i < h.timecnt; ++i) {
    auto zone = static_cast<unsigned char>((*indices)[static_cast<size_t>(i)]);
    if (zone >= data.zones.size()) return std::nullopt;
    if (i > 0 && times[static_cast<size_t>(i)] <= times[static_cast<size_t>(i - 1)]) {
      return std::nullopt;
    }
    data.transitions.push_back({times[static_cast<size_t>(i)], zone});
  }
  return data;
}

}  // namespace

base::Result<ZoneData> parseTZif(std::string_view bytes) {
  Reader reader(bytes);
  std::optional<Header> header = readHeader(reader);
  if (!header) return base::Fail(kErrMalformed);
  if (header->version < '2') {
    std::optional<ZoneData> data = readBlock(reader, *header, 4);
    if (!data) return base::Fail(kErrMalformed);
    return *data;
  }
  // Skip the 32-bit block for the 64-bit one that follows it.
  if (!reader.bytes(blockSize(*header, 4))) return base::Fail(kErrMalformed);
  header = readHeader(reader);
  if (!header) return base::Fail(kErrMalformed);
  std::optional<ZoneData> data = readBlock(reader, *header, 8);
  if (!data) return base::Fail(kErrMalformed);
  // The footer: the rule between two newlines. A file without one is still usable (as Go takes
  // it): its last zone then lasts for ever.
  std::string_view footer = reader.rest();
  if (footer.size() > 2 && footer.front() == '\n' && footer.back() == '\n') {
    data->footer = std::string(footer.substr(1, footer.size() - 2));
  }
  return *data;
}

}  // namespace pelmor::tz::internal
