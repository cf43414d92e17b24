/*
 * Assembles the manifest's JSON by joining strings without escaping, so names must hold no quotes
 * or backslashes.
 */
#include "testing/guestagent/mounting_manifest.h"

namespace pelmor::testing {

std::string MountingManifest(std::string_view app,
                             const std::vector<std::pair<std::string, std::string>>& mounts) {
  std::string list;
  for (const auto& [tier, dir] : mounts) {
    if (!list.empty()) list += ",";
    // The pair ("data", "db") becomes {"tier":"data","dir":"db","path":"/data/db"}.
    list += R"({"tier":")" + tier + R"(","dir":")" + dir + R"(","path":"/)" + tier + "/" + dir +
            R"("})";
  }
  return R"({"name":")" + std::string(app) +
         R"(","version":"1","containers":[{"name":"web","image":"ghcr.io/x/y@sha256:)" +
         std::string(64, '0') + R"(","mounts":[)" + list +
         R"(],"primary":true,"port":8080,"healthPath":"/"}]})";
}

}  // namespace pelmor::testing
