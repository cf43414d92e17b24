/*
 * Reads a tar archive held in memory as a chain of 512-byte headers, each followed by its body
 * padded to whole blocks. A header must pass its checksum and give a size that fits the archive
 * before its body is touched. Long-name entries yield no file; they leave a name in long_name for
 * the entry that follows, which uses it up.
 */
#include "base/tar_files.h"

#include <cstdint>
#include <optional>

namespace pelmor::base {
namespace {

constexpr size_t kBlock = 512;

// Text that fills its field has no NUL, so the whole width is then the value.
std::string_view field(std::string_view header, size_t offset, size_t size) {
  std::string_view value = header.substr(offset, size);
  size_t nul = value.find('\0');
  return nul == std::string_view::npos ? value : value.substr(0, nul);
}

// A numeric field: octal digits padded with spaces or NULs, or base-256 with the high bit set.
std::optional<uint64_t> number(std::string_view header, size_t offset, size_t size) {
  std::string_view value = header.substr(offset, size);
  if (!value.empty() && (static_cast<unsigned char>(value[0]) & 0x80) != 0) {
    uint64_t n = static_cast<unsigned char>(value[0]) & 0x7f;
    for (size_t i = 1; i < value.size(); ++i) {
      // Another shift by 8 would push set bits out of the top, so a larger value is refused.
      if (n > (UINT64_MAX >> 8)) return std::nullopt;
      n = (n << 8) | static_cast<unsigned char>(value[i]);
    }
    return n;
  }
  uint64_t n = 0;
  bool digits = false;
  for (char c : value) {
    if (c == ' ' || c == '\0') {
      // Padding before the digits is skipped, and after them it ends the number: " 17 " reads as 1
      // * 8 + 7 = 15. A field of padding alone reads as 0.
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    if (n > (UINT64_MAX >> 3)) return std::nullopt;
    n = n * 8 + static_cast<uint64_t>(c - '0');
    digits = true;
  }
  return n;
}

bool checksumOk(std::string_view header) {
  std::optional<uint64_t> stored = number(header, 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum's own eight bytes count as spaces, as they did when the sum was formed.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// The "path" record of a PAX extended header ("LEN path=VALUE\n" records), if any.
std::optional<std::string> paxPath(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    // LEN counts the whole record, its own digits and the "\n" included. In "12 path=a/b\n" the
    // space is at 2, so the record is the 12 - 2 - 2 = 8 bytes "path=a/b". A LEN too short for
    // that would make the subtraction wrap.
    if (length <= space + 1 || length > records.size()) break;
    std::string_view record = records.substr(space + 1, length - space - 2);  // without "\n"
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return path;
}

}  // namespace

std::vector<TarFile> TarFiles(std::string_view archive, size_t cap) {
  std::vector<TarFile> files;
  std::optional<std::string> long_name;
  size_t at = 0;
  while (at + kBlock <= archive.size()) {
    std::string_view header = archive.substr(at, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;  // the end blocks
    if (!checksumOk(header)) break;
    std::optional<uint64_t> size = number(header, 124, 12);
    if (!size) break;
    at += kBlock;
    if (*size > archive.size() - at) break;
    std::string_view body = archive.substr(at, static_cast<size_t>(*size));
    // Rounds up to whole blocks: 0 stays 0, 2 becomes 512 and 513 becomes 1024. Done before the
    // type is looked at, so that every `continue` below already stands at the next header.
    at += (static_cast<size_t>(*size) + kBlock - 1) / kBlock * kBlock;

    const char type = header[156];
    if (type == 'x') {
      long_name = paxPath(body);
      continue;
    }
    if (type == 'L') {
      long_name = std::string(field(body, 0, body.size()));
      continue;
    }
    if (type == 'g') continue;
    // Worked out for entries that are not kept too, so that a directory or link uses up its long
    // name and does not pass it to the next file.
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      // Moving the string out leaves the optional engaged, so it must be reset.
      long_name.reset();
    } else {
      std::string_view prefix = field(header, 345, 155);
      name = std::string(field(header, 0, 100));
      if (header.substr(257, 5) == "ustar" && !prefix.empty()) {
        name = std::string(prefix) + "/" + name;
      }
    }
    if (type == '0' || type == '\0') {
      files.push_back({std::move(name), std::string(body.substr(0, cap))});
    }
  }
  return files;
}

}  // namespace pelmor::base
