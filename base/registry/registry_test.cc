/*
 * Checks how registry names are printed, then the behaviour of the in-memory fake, whose answers
 * and error texts follow the contract of the Registry interface.
 */
#include "base/registry/registry.h"

#include <gtest/gtest.h>

#include "testing/fake_registry.h"

namespace pelmor::registry {
namespace {

TEST(RegistryTest, NamesReadAsWindowsWritesThem) {
  EXPECT_EQ(RegistryName(RegistryRoot::kLocalMachine, "SYSTEM\\X", "Y"), "HKLM\\SYSTEM\\X\\Y");
  EXPECT_EQ(RegistryName(RegistryRoot::kUsers, "S-1-5-21\\Z", "W"), "HKU\\S-1-5-21\\Z\\W");
  EXPECT_EQ(RegistryName(RegistryRoot::kLocalMachine, "SYSTEM\\X", ""), "HKLM\\SYSTEM\\X");
}

TEST(RegistryTest, TheFakeKeepsWhatIsWrittenAndAnswersIsNotExistOtherwise) {
  testing::FakeRegistry registry;
  ASSERT_TRUE(registry.Write(RegistryRoot::kUsers, "K", "v", RegistryValue::Dword(7)));
  EXPECT_EQ(registry.Read(RegistryRoot::kUsers, "K", "v").value(), RegistryValue::Dword(7));
  // The same key and value name under the other root: the two hives must not share entries.
  base::Result<RegistryValue> missing = registry.Read(RegistryRoot::kLocalMachine, "K", "v");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(), "registry: read HKLM\\K\\v: no such file or directory");
}

TEST(RegistryTest, TheFakeListsTheKeysBelowAKey) {
  testing::FakeRegistry registry;
  const auto hklm = RegistryRoot::kLocalMachine;
  // Nothing is written to K\b itself, so it exists just as the parent of "deep" and must still be
  // listed.
  ASSERT_TRUE(registry.Write(hklm, "K\\b\\deep", "v", RegistryValue::Dword(1)));
  ASSERT_TRUE(registry.Write(hklm, "K\\a", "v", RegistryValue::Dword(1)));
  // A second value in the same key must not list "a" twice.
  ASSERT_TRUE(registry.Write(hklm, "K\\a", "w", RegistryValue::Dword(1)));
  // "Kx" begins with "K" but is not below it, so a plain prefix match would wrongly list it.
  ASSERT_TRUE(registry.Write(hklm, "Kx\\c", "v", RegistryValue::Dword(1)));
  EXPECT_EQ(registry.Subkeys(hklm, "K").value(), (std::vector<std::string>{"a", "b"}));
  // A key without subkeys answers an empty list; an error is kept for a missing key.
  EXPECT_EQ(registry.Subkeys(hklm, "K\\a").value(), std::vector<std::string>{});
  base::Result<std::vector<std::string>> missing = registry.Subkeys(RegistryRoot::kUsers, "K");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(), "registry: list HKU\\K: no such file or directory");
}

}  // namespace
}  // namespace pelmor::registry
