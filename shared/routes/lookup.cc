/*
 * Finds apps and routes by linear search, the first match winning, and hands back pointers into
 * the table, good only while its vectors stay unchanged. Host names go through Normalise on both
 * sides of the comparison; app names and listeners must match exactly.
 */
#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "shared/routes/table.h"

namespace pelmor::routes {

std::string Normalise(std::string_view host) {
  std::string text(base::TrimSpace(host));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Cutting after the bracket drops a port and keeps the address's own colons: "[::1]:443" becomes
  // "[::1]".
  if (size_t bracket = text.rfind(']'); bracket != std::string::npos) {
    text.resize(bracket + 1);
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    // Another colon before the last one: an IPv6 address written without brackets.
    if (text.find(':') == colon) text.resize(colon);
  }
  // Follows the port's removal, since in "photos.example.:80" the dot is not last until then.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

const App* Table::Lookup(std::string_view host) const {
  std::string want = Normalise(host);
  // Otherwise an empty host entry in the table would match an empty request.
  if (want.empty()) return nullptr;
  for (const App& app : apps) {
    for (const std::string& name : app.hosts) {
      if (Normalise(name) == want) return &app;
    }
  }
  return nullptr;
}

const App* Table::Get(std::string_view name) const {
  for (const App& app : apps) {
    if (app.name == name) return &app;
  }
  return nullptr;
}

const Route* App::FindRoute(std::string_view listen) const {
  for (const Route& route : routes) {
    if (route.listen == listen) return &route;
  }
  return nullptr;
}

}  // namespace pelmor::routes
