/*
 * Decodes a catalog index and decides whether it is acceptable, and resolves addresses relative to
 * it. ParseIndex limits the size, decodes strictly and then runs Index::Validate, which sends the
 * apps in order through validApp with one shared set of the names seen so far. An app's checks run
 * from name to texts, homepage, icon and release. The first failure ends the run, so one bad entry
 * refuses the whole index. besideList stands apart and works from its two arguments alone.
 */
#include "shared/manifest/index.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <set>

#include "base/base64.h"
#include "base/quote.h"
#include "base/strings.h"
#include "shared/manifest/invalid.h"

namespace pelmor::manifest {
namespace {

using base::Quote;
using internal::invalid;

// Compared byte for byte, so "data:image/SVG+xml" does not match.
constexpr std::string_view kIconPrefix = "data:image/svg+xml;base64,";

// Markup that may run script or load from elsewhere, tried in this order.
constexpr std::array<std::string_view, 10> kIconPieces = {
    "<script", "javascript:", "<foreignobject", "<iframe",  "<embed",
    "<object", "href=\"http", "href='http",     "url(http", "@import"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }
// The white space of the pattern syntax: [\t\n\f\r ].
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The icon as the checks read it: lower-cased as Unicode has it. Only the characters whose lower
// case is ASCII matter to the ASCII pieces, so the rest stay as they are; besides A-Z these are
// U+0130 (to "i") and the Kelvin sign U+212A (to "k").
std::string lowerForScan(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // compare clamps at the end of the string, so a sequence cut short fails to match and its bytes
  // are copied. The extra steps of i skip the rest of a matched sequence: U+0130 takes two bytes,
  // U+212A three.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.compare(i, 2, "\xc4\xb0") == 0) {
      out.push_back('i');
      i += 1;
    } else if (s.compare(i, 3, "\xe2\x84\xaa") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Status validTexts(const App& app) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"title", &app.title},
      {"functionality", &app.functionality},
      {"description", &app.description}};
  for (const auto& [key, value] : texts) {
    if (base::TrimSpace(*value).empty()) {
      return base::Fail(invalid("index app {} has no {}", Quote(app.name), key));
    }
    // The label opens the message, as in "mealie title contains a line break or NUL".
    if (auto s = internal::safeValue(app.name + " " + std::string(key), *value); !s) return s;
  }
  // Surrounding white space does not count: "  recipes " is one word and fails, "plans your meals"
  // is three and passes.
  size_t words = base::Fields(app.functionality).size();
  if (words < 2 || words > 5) {
    return base::Fail(invalid("index app {} functionality {} is {} words, want 2 to 5",
                              Quote(app.name), Quote(app.functionality), words));
  }
  return {};
}

// seen holds views into the apps' names, so the apps must stay in place and unchanged while it is
// in use. A name enters the set after passing ValidName.
base::Status validApp(const App& app, std::set<std::string_view>& seen) {
  if (!ValidName(app.name)) {
    return base::Fail(invalid("index app name {} is not a slug", Quote(app.name)));
  }
  if (!seen.insert(app.name).second) {
    return base::Fail(invalid("index lists {} twice", Quote(app.name)));
  }
  if (auto s = validTexts(app); !s) return s;
  if (auto s = internal::validHomepage(app); !s) return s;
  // The icon is optional; an empty one skips its checks.
  if (!app.icon.empty()) {
    if (auto s = internal::validIcon(app); !s) return s;
  }
  return internal::validRelease(app);
}

}  // namespace

base::Status Index::Validate() const {
  if (apps.empty()) return base::Fail(invalid("index lists no apps"));
  std::set<std::string_view> seen;
  for (const App& app : apps) {
    if (auto s = validApp(app, seen); !s) return s;
  }
  return {};
}

base::Result<Index> ParseIndex(std::string_view bytes) {
  // Tested before decoding, which bounds what the decoder has to read. Exactly kMaxIndexSize bytes
  // still pass.
  if (bytes.size() > kMaxIndexSize) {
    return base::Fail(invalid("index is {} bytes, larger than {}", bytes.size(), kMaxIndexSize));
  }
  auto index = base::DecodeFirstJson<Index>(bytes, base::DecodeMode::kStrict);
  if (!index) return base::Fail(invalid("index: {}", index.error().message()));
  // Passed on as it is: these messages already speak of the index, so the prefix for decoding
  // errors would repeat it.
  if (auto s = index->Validate(); !s) return base::Fail(s.error());
  return index;
}

base::Result<std::string> besideList(std::string_view index_url, std::string_view relative) {
  auto base_url = boost::urls::parse_uri(index_url);
  if (!base_url) {
    return base::Fail(base::Errorf("manifest: bad catalog URL {}: {}", Quote(index_url),
                                   base_url.error().message()));
  }
  auto ref = boost::urls::parse_relative_ref(relative);
  if (!ref) {
    return base::Fail(
        base::Errorf("manifest: bad catalog path {}: {}", Quote(relative), ref.error().message()));
  }
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base_url, *ref, out); !r) {
    return base::Fail(
        base::Errorf("manifest: bad catalog URL {}: {}", Quote(index_url), r.error().message()));
  }
  // Copied out, since the buffer belongs to the local url.
  return std::string(out.buffer());
}

namespace internal {

bool identityRe(std::string_view s) {
  static constexpr std::string_view kPrefix = "sha256:";
  // 7 + 64 = 71 characters in all. With the length settled first, the scan below covers exactly
  // 64.
  if (s.size() != kPrefix.size() + 64 || !s.starts_with(kPrefix)) return false;
  return std::all_of(s.begin() + kPrefix.size(), s.end(),
                     [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

bool versionRe(std::string_view s) {
  // The first character is held to a stricter set than the rest: ".1" is refused, "v1.2_3+b-4"
  // passes.
  if (s.empty() || !isAlnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

// Expects text that is already lower-cased, as "on" and the letters after it are matched in lower
// case. The loop bound leaves room for the shortest match, five characters such as " onx=". The
// result is a view into text and must not outlive it.
std::string_view eventHandler(std::string_view text) {
  // Deterministic: a letter can be neither white space nor "=", so the greedy run of letters
  // never has to give any back.
  for (size_t i = 0; i + 4 < text.size(); ++i) {
    if (!isPatternSpace(text[i]) || text.compare(i + 1, 2, "on") != 0) continue;
    size_t j = i + 3;
    while (j < text.size() && isLower(text[j])) ++j;
    // At least one letter must follow "on", so " on=1" is no match.
    if (j == i + 3) continue;
    while (j < text.size() && isPatternSpace(text[j])) ++j;
    if (j < text.size() && text[j] == '=') return text.substr(i, j + 1 - i);
  }
  return {};
}

base::Status validHomepage(const App& app) {
  auto url = boost::urls::parse_uri(app.homepage);
  bool ok = url && url->has_authority() && !url->encoded_host().empty() &&
            url->scheme_id() == boost::urls::scheme::https;
  if (!ok) {
    return base::Fail(invalid("index app {} homepage {} is not an https URL", Quote(app.name),
                              Quote(app.homepage)));
  }
  return {};
}

base::Status validIcon(const App& app) {
  const std::string name = Quote(app.name);
  if (!std::string_view(app.icon).starts_with(kIconPrefix)) {
    return base::Fail(invalid("index app {} icon is not an SVG data URI", name));
  }
  auto svg = base::kBase64Std.Decode(std::string_view(app.icon).substr(kIconPrefix.size()));
  if (!svg) {
    return base::Fail(invalid("index app {} icon is not base64: {}", name, svg.error().message()));
  }
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (svg->size() > kMaxIconSize) {
    return base::Fail(
        invalid("index app {} icon is {} bytes, larger than {}", name, svg->size(), kMaxIconSize));
  }
  // The searches below read this lower-cased copy, so "<SCRIPT" is found as "<script". It has to
  // outlive handler, which points into it.
  const std::string text = lowerForScan(*svg);
  if (text.find("<svg") == std::string::npos) {
    return base::Fail(invalid("index app {} icon is not SVG", name));
  }
  for (std::string_view piece : kIconPieces) {
    if (text.find(piece) != std::string::npos) {
      return base::Fail(invalid("index app {} icon contains {}", name, Quote(piece)));
    }
  }
  if (std::string_view handler = eventHandler(text); !handler.empty()) {
    return base::Fail(invalid("index app {} icon carries an event handler {}", name,
                              Quote(base::TrimSpace(handler))));
  }
  return {};
}

// Version and identity go together: both empty when the app is not available, both set and well
// formed when it is.
base::Status validRelease(const App& app) {
  const std::string name = Quote(app.name);
  if (!app.available) {
    if (app.version.empty() && app.identity.empty()) return {};
    return base::Fail(invalid("index app {} names a release but is not available", name));
  }
  if (app.version.empty() || app.identity.empty()) {
    return base::Fail(
        invalid("index app {} is available without both a version and an identity", name));
  }
  if (!identityRe(app.identity)) {
    return base::Fail(
        invalid("index app {} identity {} is not sha256:<64 hex>", name, Quote(app.identity)));
  }
  if (!versionRe(app.version)) {
    return base::Fail(
        invalid("index app {} version {} cannot name a file", name, Quote(app.version)));
  }
  return {};
}

}  // namespace internal

}  // namespace pelmor::manifest
