// The catalog index: the maker's signed list of every app the household may install, with the
// version and manifest identity of each installable release.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "shared/manifest/manifest.h"

namespace pelmor::manifest {

// The index document, before parsing.
inline constexpr std::size_t kMaxIndexSize = 307200;
// Every single download of the catalog: index, signature and manifest alike.
inline constexpr std::size_t kMaxManifestSize = 1048576;
// The decoded icon.
inline constexpr std::size_t kMaxIconSize = 16384;

// One catalog entry. An entry that is not available names no release.
struct App {
  std::string name;
  bool available = false;
  std::string version;
  Identity identity;
  std::string title;
  std::string functionality;  // what the app does, in 2 to 5 words
  std::string description;
  // "data:image/svg+xml;base64,..." The checks decide which signed indexes load; they do not
  // make the markup safe, so the dashboard may show it only as an image source.
  std::string icon;
  std::string homepage;
};
PELMOR_JSON_FIELDS(App, (name, "name"), (available, "available", base::kOmitEmpty),
                   (version, "version", base::kOmitEmpty), (identity, "identity", base::kOmitEmpty),
                   (title, "title"), (functionality, "functionality"), (description, "description"),
                   (icon, "icon", base::kOmitEmpty), (homepage, "homepage"));

struct Index {
  std::vector<App> apps;  // in the catalog's order

  // The first failing rule, wrapping kErrInvalid.
  base::Status Validate() const;
};
PELMOR_JSON_FIELDS(Index, (apps, "apps"));

// Decodes one JSON object strictly (unknown keys refused in the index and in each entry) and
// validates it. The signature is the caller's business: this only reads bytes already trusted.
base::Result<Index> ParseIndex(std::string_view bytes);

// The absolute address of `relative` beside the index at `index_url` (RFC 3986 resolution: the
// last path segment replaced, dot segments removed, query and fragment dropped).
base::Result<std::string> besideList(std::string_view index_url, std::string_view relative);

namespace internal {

// ^sha256:[0-9a-f]{64}$
bool identityRe(std::string_view s);
// ^[A-Za-z0-9][A-Za-z0-9._+-]*$
bool versionRe(std::string_view s);
// The first match of \son[a-z]+\s*= in `text`, or an empty view.
std::string_view eventHandler(std::string_view text);

base::Status validHomepage(const App& app);
base::Status validIcon(const App& app);
base::Status validRelease(const App& app);

}  // namespace internal

}  // namespace pelmor::manifest
