/*
 * Runs the system registry implementation against the real registry of the machine, mostly below
 * one test key under HKEY_LOCAL_MACHINE, where writing normally needs administrator rights. The
 * tests write what they need before reading it back, so they do not depend on their order. Error
 * texts are compared in full because the path and the operation in them are part of the
 * interface's contract.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/registry/registry.h"

namespace pelmor::registry {
namespace {

// Tests that add keys of their own put them below this one; "SOFTWARE\\Pelmor\\None" must never be
// created, as it stands for a missing key.
constexpr char kKey[] = "SOFTWARE\\Pelmor\\RegistryTest";

TEST(RegistryWindowsTest, EveryKindRoundTrips) {
  Registry& registry = SystemRegistry();
  RegistryValue expand, multi, qword, binary;
  expand.kind = RegistryValue::Kind::kExpandString;
  // Has to come back with the percent signs intact, since reading does not expand it.
  expand.text = "%SystemRoot%\\x";
  multi.kind = RegistryValue::Kind::kMultiString;
  multi.strings = {"one", "three"};
  qword.kind = RegistryValue::Kind::kQword;
  // Eight different bytes, so a swapped byte order or a value cut to 32 bits would show.
  qword.number = 0x0102030405060708ull;
  binary.kind = RegistryValue::Kind::kBinary;
  // The length is given because the literal starts with a NUL, which would otherwise end the
  // string at once.
  binary.bytes = std::string("\0\1\xff", 3);
  // The non-ASCII text exercises the conversion to UTF-16 and back, and 0xdeadbeef has its top bit
  // set, so a sign extension on the way to 64 bits would fail the comparison.
  const RegistryValue values[] = {RegistryValue::String("grüße"),   expand, multi,
                                  RegistryValue::Dword(0xdeadbeef), qword,  binary};
  int i = 0;
  for (const RegistryValue& value : values) {
    std::string name = "v" + std::to_string(i++);
    ASSERT_TRUE(registry.Write(RegistryRoot::kLocalMachine, kKey, name, value));
    base::Result<RegistryValue> read = registry.Read(RegistryRoot::kLocalMachine, kKey, name);
    ASSERT_TRUE(read) << read.error().message();
    // Compares the kind as well as the content, so text that came back as the wrong string kind
    // fails too.
    EXPECT_EQ(*read, value) << name;
  }
}

TEST(RegistryWindowsTest, AnEmptyStringCannotBeInAMultiString) {
  RegistryValue multi;
  multi.kind = RegistryValue::Kind::kMultiString;
  // The empty string stands in the middle, where it would read as the end of the list and hide
  // "three".
  multi.strings = {"one", "", "three"};
  base::Status refused = SystemRegistry().Write(RegistryRoot::kLocalMachine, kKey, "multi", multi);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            std::string("registry: write HKLM\\") + kKey + "\\multi: invalid argument");
}

TEST(RegistryWindowsTest, MissingKeysAndValuesAnswerIsNotExist) {
  Registry& registry = SystemRegistry();
  base::Result<RegistryValue> key =
      registry.Read(RegistryRoot::kLocalMachine, "SOFTWARE\\Pelmor\\None", "x");
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().IsNotExist());
  EXPECT_EQ(key.error().message(),
            "registry: read HKLM\\SOFTWARE\\Pelmor\\None\\x: no such file or directory");
  // Makes sure the key exists, so that the next read fails on the value and not on the key.
  ASSERT_TRUE(
      registry.Write(RegistryRoot::kLocalMachine, kKey, "present", RegistryValue::Dword(1)));
  EXPECT_TRUE(registry.Read(RegistryRoot::kLocalMachine, kKey, "absent").error().IsNotExist());
}

TEST(RegistryWindowsTest, SubkeysAreListedByName) {
  Registry& registry = SystemRegistry();
  const std::string parent = std::string(kKey) + "\\Listed";
  for (const char* name : {"0001", "Properties", "0000"}) {
    // Only the "Deeper" keys are written to; the three names come into being as their parents. The
    // list must hold those three and not "Deeper", which is one level too low.
    ASSERT_TRUE(registry.Write(RegistryRoot::kLocalMachine, parent + "\\" + name + "\\Deeper", "v",
                               RegistryValue::Dword(1)));
  }
  base::Result<std::vector<std::string>> names =
      registry.Subkeys(RegistryRoot::kLocalMachine, parent);
  ASSERT_TRUE(names) << names.error().message();
  // Sorted because the interface promises the registry's order, not an alphabetical one.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"0000", "0001", "Properties"}));
  base::Result<std::vector<std::string>> missing =
      registry.Subkeys(RegistryRoot::kLocalMachine, "SOFTWARE\\Pelmor\\None");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(),
            "registry: list HKLM\\SOFTWARE\\Pelmor\\None: no such file or directory");
}

// Reads a setting that Windows itself wrote, so decoding is also checked on data that did not come
// from Write.
TEST(RegistryWindowsTest, ReadsTheTimeZoneKeyName) {
  base::Result<RegistryValue> zone = SystemRegistry().Read(
      RegistryRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
      "TimeZoneKeyName");
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(zone->kind, RegistryValue::Kind::kString);
  EXPECT_FALSE(zone->text.empty());
}

TEST(RegistryWindowsTest, ValuesAndKeysAreDeletedAndWhatIsMissingAnswersIsNotExist) {
  Registry& registry = SystemRegistry();
  const std::string key = std::string(kKey) + "\\Deleted";
  ASSERT_TRUE(registry.Write(RegistryRoot::kLocalMachine, key, "a", RegistryValue::Dword(1)));
  ASSERT_TRUE(registry.Write(RegistryRoot::kLocalMachine, key, "b", RegistryValue::Dword(2)));
  ASSERT_TRUE(
      registry.Write(RegistryRoot::kLocalMachine, key + "\\Below", "c", RegistryValue::Dword(3)));

  ASSERT_TRUE(registry.DeleteValue(RegistryRoot::kLocalMachine, key, "a"));
  EXPECT_TRUE(registry.Read(RegistryRoot::kLocalMachine, key, "a").error().IsNotExist());
  // Deleting "a" must leave its neighbour in the same key alone.
  EXPECT_TRUE(registry.Read(RegistryRoot::kLocalMachine, key, "b"));
  base::Status again = registry.DeleteValue(RegistryRoot::kLocalMachine, key, "a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().IsNotExist());
  EXPECT_EQ(again.error().message(),
            "registry: delete HKLM\\" + key + "\\a: no such file or directory");

  // The key still holds "b" and the subkey "Below", so this shows that a key need not be empty to
  // be deleted.
  ASSERT_TRUE(registry.DeleteKey(RegistryRoot::kLocalMachine, key));
  EXPECT_TRUE(registry.Read(RegistryRoot::kLocalMachine, key, "b").error().IsNotExist());
  EXPECT_TRUE(registry.Subkeys(RegistryRoot::kLocalMachine, key).error().IsNotExist());
  base::Status gone = registry.DeleteKey(RegistryRoot::kLocalMachine, key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotExist());
  // Here the key itself is gone, so the call fails on opening it, yet the answer is the same as
  // for a missing value.
  EXPECT_TRUE(registry.DeleteValue(RegistryRoot::kLocalMachine, key, "b").error().IsNotExist());
}

}  // namespace
}  // namespace pelmor::registry
