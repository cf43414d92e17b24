/*
 * Reads zone data from disk: a named zone below kZoneinfoRoot, the local zone from the path given.
 */
#include "base/tz/location.h"

namespace pelmor::tz::internal {

base::Result<std::string> systemZone(std::string_view name) {
  std::string path(kZoneinfoRoot);
  path += '/';
  path += name;
  return readZoneFile(path);
}

base::Result<std::string> localZone(std::string_view path) {
  return readZoneFile(std::string(path));
}

}  // namespace pelmor::tz::internal
