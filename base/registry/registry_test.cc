#include "base/registry/registry.h"

#include <gtest/gtest.h>

#include "testing/fake_registry.h"

namespace pelmor::registry {
namespace {

TEST(RegistryTest, NamesReadAsWindowsWritesThem) {
  EXPECT_EQ(RegistryName(RegistryRoot::kLocalMachine, "SYSTEM\\X", "Y"), "HKLM\\SYSTEM\\X\\Y");
  EXPECT_EQ(RegistryName(RegistryRoot::kUsers, "S-1-5-21\\Z", "W"), "HKU\\S-1-5-21\\Z\\W");
}

TEST(RegistryTest, TheFakeKeepsWhatIsWrittenAndAnswersIsNotExistOtherwise) {
  testing::FakeRegistry registry;
  ASSERT_TRUE(registry.Write(RegistryRoot::kUsers, "K", "v", RegistryValue::Dword(7)));
  EXPECT_EQ(registry.Read(RegistryRoot::kUsers, "K", "v").value(), RegistryValue::Dword(7));
  base::Result<RegistryValue> missing = registry.Read(RegistryRoot::kLocalMachine, "K", "v");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(), "registry: read HKLM\\K\\v: no such file or directory");
}

}  // namespace
}  // namespace pelmor::registry
