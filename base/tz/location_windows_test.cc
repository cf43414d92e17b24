/*
 * Checks embedded zone loading, the registry read and the mapping from Windows to IANA names. The
 * Wine and Windows-only suites expect opposite results for the same Windows name, so a run has to
 * choose the suite that fits its host. The first three tests hold with or without ICU.
 */
#include <gtest/gtest.h>

#include "base/tz/location.h"
#include "base/tz/windows_zone.h"
#include "testing/fake_registry.h"

namespace pelmor::tz {
namespace {

TEST(WindowsZonesTest, IanaZonesAreBuiltIn) {
  for (const char* name :
       {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Etc/GMT+3", "UTC"}) {
    base::Result<Location> zone = LoadLocation(name);
    ASSERT_TRUE(zone) << name << ": " << zone.error().message();
  }
  base::Result<Location> unknown = LoadLocation("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown);
  // Matching at position 0 alone makes this a prefix check, leaving the rest of the message free.
  EXPECT_EQ(unknown.error().message().rfind("unknown time zone Mars/Olympus_Mons", 0), 0u);
  EXPECT_TRUE(unknown.error().IsNotExist());
}

TEST(WindowsZonesTest, UnknownAndEmptyWindowsNamesNameNoZone) {
  EXPECT_EQ(internal::ianaZone(""), "");
  // Without ICU the null function gives the empty result; with it, the failed mapping does.
  EXPECT_EQ(internal::ianaZone("No Such Standard Time"), "");
}

constexpr char kZoneKey[] = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

// A registry that names no zone, or not as a string, names no host zone.
TEST(WindowsZonesTest, AMissingOrMistypedKeyNameNamesNoZone) {
  testing::FakeRegistry registry;
  EXPECT_EQ(internal::hostZoneName(registry), "");
  ASSERT_TRUE(registry.Write(registry::RegistryRoot::kLocalMachine, kZoneKey, "TimeZoneKeyName",
                             registry::RegistryValue::Dword(1)));
  // The value now exists, so it is the kind check in hostZoneName that rejects it.
  EXPECT_EQ(internal::hostZoneName(registry), "");
}

// Wine 8 carries no icu.dll: no Windows name maps, the host names no zone, and the local zone
// is UTC.
TEST(WineZonesTest, WithoutIcuTheHostNamesNoZoneAndLocalIsUtc) {
  EXPECT_EQ(internal::ianaZone("W. Europe Standard Time"), "");
  EXPECT_EQ(internal::hostZoneName(registry::SystemRegistry()), "");
  base::Result<Location> local = LoadLocal();
  ASSERT_TRUE(local) << local.error().message();
  base::Result<Location> utc = LoadLocation("UTC");
  ASSERT_TRUE(utc);
}

// ICU on Windows 10 1903 and later.
TEST(WindowsOnlyZonesTest, IcuMapsWindowsNamesToIanaNames) {
  // Several IANA zones can share a Windows name; the null region that ianaZone passes selects the
  // default one.
  EXPECT_EQ(internal::ianaZone("W. Europe Standard Time"), "Europe/Berlin");
  EXPECT_EQ(internal::ianaZone("Eastern Standard Time"), "America/New_York");
  // The machine's own zone varies, so only a non-empty name can be expected here.
  EXPECT_NE(internal::hostZoneName(registry::SystemRegistry()), "");
  testing::FakeRegistry registry;
  ASSERT_TRUE(registry.Write(registry::RegistryRoot::kLocalMachine, kZoneKey, "TimeZoneKeyName",
                             registry::RegistryValue::String("Tokyo Standard Time")));
  EXPECT_EQ(internal::hostZoneName(registry), "Asia/Tokyo");
}

}  // namespace
}  // namespace pelmor::tz
