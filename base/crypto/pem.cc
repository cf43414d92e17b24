#include "base/crypto/pem.h"

#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"

namespace pelmor::crypto {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// The first line of `data` without its line end and trailing blanks, and what follows it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {TrimRight(data.substr(0, i), " \t"), data.substr(j)};
}

// pem.Decode: the next block and the rest of the text after it, or nothing.
std::optional<std::pair<PemBlock, std::string_view>> DecodeOne(std::string_view data) {
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }

    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);
    bool body_found = false;
    while (!rest.empty()) {
      auto [line, next] = GetLine(rest);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        body_found = true;
        break;
      }
      block.headers[std::string(base::TrimSpace(line.substr(0, colon)))] =
          std::string(base::TrimSpace(line.substr(colon + 1)));
      rest = next;
    }
    if (!body_found) return std::nullopt;

    size_t end_index;
    size_t end_trailer_index;
    // Without headers the END line may follow at once, with no line end before it.
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kEnd.size();
    }

    std::string_view end_trailer = rest.substr(end_trailer_index);
    size_t end_trailer_len = type_line.size() + kDashes.size();
    if (end_trailer.size() < end_trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(end_trailer_len);
    end_trailer = end_trailer.substr(0, end_trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string body;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') body += c;
    }
    auto decoded = base::kBase64Std.Decode(body);
    if (!decoded) continue;
    block.bytes = std::move(*decoded);
    // The END line may have matched without its leading line end when the body was empty.
    std::string_view after = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return std::make_pair(std::move(block), after);
  }
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view text) {
  std::vector<PemBlock> blocks;
  while (auto found = DecodeOne(text)) {
    blocks.push_back(std::move(found->first));
    text = found->second;
  }
  return blocks;
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string out = "-----BEGIN ";
  out += type;
  out += "-----\n";
  std::string body = base::kBase64Std.Encode(bytes);
  for (size_t i = 0; i < body.size(); i += 64) {
    out += std::string_view(body).substr(i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

}  // namespace pelmor::crypto
