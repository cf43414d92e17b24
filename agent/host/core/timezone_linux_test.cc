// The timezone's Linux case: the zone read from the link /etc/localtime is.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/host/core/timezone.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(LocalTimezoneTest, ReadsTheZoneTheLinkNames) {
  pelmor::testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../usr/share/zoneinfo/America/Argentina/Salta", "America/Argentina/Salta"},
      {"/usr/share/zoneinfo/UTC", "UTC"},
      {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Etc/GMT+5", "Etc/GMT+5"},
      {"/usr/share/zoneinfo/", ""},
      {"/etc/timezone-copy", ""},
      {"/usr/share/zoneinfo/Europe/Berlin\nx", ""},
  };
  for (const auto& [target, want] : cases) {
    std::string link = dir.Path("localtime");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(internal::localTimezone(link), want) << target;
  }
  // A copied file, not a link, cannot be told.
  dir.WriteFile("copied", "TZif2");
  EXPECT_EQ(internal::localTimezone(dir.Path("copied")), "");
  EXPECT_EQ(internal::localTimezone(dir.Path("missing")), "");
}

}  // namespace
}  // namespace pelmor::host
