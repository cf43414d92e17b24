// The catalog and routes-table look-ups every app handler uses, read afresh on each call: the
// guest agent replaces both files whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/app.h"
#include "shared/dashboard/records.h"
#include "shared/routes/table.h"

namespace pelmor::dashboard {

// The catalog record; none when missing, and (logged) when it does not decode.
std::optional<Catalog> CatalogState(const App& app);

// The first entry called `name` exactly; none without a catalog.
std::optional<CatalogApp> Listed(const App& app, std::string_view name);
std::optional<CatalogApp> Listed(const std::optional<Catalog>& catalog, std::string_view name);

// The names of the routes table's apps in order; empty when missing or invalid.
std::vector<std::string> RoutedNames(const std::string& routes_path);
// The routes table as the file holds it now, or why it cannot be read or parsed; shared, and
// read again once the file changed.
std::shared_ptr<const base::Result<routes::Table>> RoutesTable(const App& app);

// The installed apps: the routes table's names.
std::vector<std::string> InstalledApps(const App& app);

// The name is listed or installed; the handlers answer not-found for the rest.
bool Knows(const App& app, std::string_view name);

// The listed entry's title (even an empty one), else one made from the name.
std::string AppTitle(const App& app, std::string_view name);

// A catalog URL fit for a page: an icon only over http(s) or as a data: image, a homepage only
// over http(s); anything else gives "".
std::string SafeIcon(std::string_view url);
std::string SafeHomepage(std::string_view url);

}  // namespace pelmor::dashboard
