/*
 * Answers which apps are known, installed or listed, and which catalog URLs may go on a page.
 * Catalog and routes are read through the app's watched files, and most look-ups build on
 * CatalogState or RoutesTable. Missing or unreadable files become empty answers, so callers need
 * no error path of their own unless they take RoutesTable's result directly.
 */
#include "dashboard/catalog_view.h"

#include <algorithm>

#include "base/json.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/routes/table.h"

namespace pelmor::dashboard {
namespace {

bool hasPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The slashes are part of the prefix, so relative paths and schemes such as javascript: are turned
// away.
bool webURL(std::string_view url) {
  return hasPrefixFold(url, "https://") || hasPrefixFold(url, "http://");
}

}  // namespace

std::optional<Catalog> CatalogState(const App& app) {
  // Reading first keeps a missing file quiet; only text that was read but does not decode reaches
  // the log below.
  if (!*app.files.Read(app.catalog_path)) return std::nullopt;
  std::shared_ptr<const base::Result<Catalog>> catalog =
      app.files.DecodedJson<Catalog>(app.catalog_path);
  if (!*catalog) {
    app.log("dashboard: catalog view: {}", catalog->error().message());
    return std::nullopt;
  }
  return **catalog;
}

std::optional<CatalogApp> Listed(const std::optional<Catalog>& catalog, std::string_view name) {
  // A catalog can decode without an app list, which counts as listing nothing.
  if (!catalog || !catalog->apps) return std::nullopt;
  for (const CatalogApp& entry : *catalog->apps) {
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

std::optional<CatalogApp> Listed(const App& app, std::string_view name) {
  return Listed(CatalogState(app), name);
}

// Takes a bare path and reads and parses the file on each call, for callers without an App;
// InstalledApps gets the same names through the watched files.
std::vector<std::string> RoutedNames(const std::string& routes_path) {
  base::Result<std::string> text = base::ReadFile(routes_path);
  if (!text) return {};
  base::Result<routes::Table> table = routes::Parse(*text);
  if (!table) return {};
  std::vector<std::string> names;
  for (const routes::App& entry : table->apps) names.push_back(entry.name);
  return names;
}

std::shared_ptr<const base::Result<routes::Table>> RoutesTable(const App& app) {
  return app.files.Parsed(app.routes_path, [](const WatchedFiles::Text& text) {
    // A read error is carried on as the parse result, so callers check one Result for both
    // failures.
    return text ? routes::Parse(*text) : base::Result<routes::Table>(base::Fail(text.error()));
  });
}

std::vector<std::string> InstalledApps(const App& app) {
  std::shared_ptr<const base::Result<routes::Table>> table = RoutesTable(app);
  if (!*table) return {};
  std::vector<std::string> names;
  for (const routes::App& entry : (*table)->apps) names.push_back(entry.name);
  return names;
}

bool Knows(const App& app, std::string_view name) {
  // Either source is enough, so an installed app stays known after it leaves the catalog.
  if (Listed(app, name)) return true;
  const std::vector<std::string> installed = InstalledApps(app);
  return std::find(installed.begin(), installed.end(), name) != installed.end();
}

std::string AppTitle(const App& app, std::string_view name) {
  if (std::optional<CatalogApp> entry = Listed(app, name)) return entry->title;
  return TitleOf(name);
}

std::string SafeIcon(std::string_view url) {
  // Among data: URLs only images pass, so an embedded HTML document gives "". An accepted URL is
  // returned unchanged, with its original letter case.
  if (webURL(url) || hasPrefixFold(url, "data:image/")) return std::string(url);
  return "";
}

std::string SafeHomepage(std::string_view url) { return webURL(url) ? std::string(url) : ""; }

}  // namespace pelmor::dashboard
