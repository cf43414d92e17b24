/*
 * Checks the two word lists, the joined name and the drawing of a single word. The list test pins
 * count, letters, length and order. Generate takes no source, so its names are checked by
 * membership and variety, not by exact value. pick receives its source as an argument, which lets
 * the tests script the bytes or a failure.
 */
#include "shared/flockname/flockname.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace pelmor::flockname {
namespace {

using internal::kAdjectives;
using internal::kAnimals;

TEST(WordsTest, ListsHaveTheirShapes) {
  // A set drops duplicates, so a set as large as the list proves its words distinct.
  std::set<std::string_view> adjectives(kAdjectives.begin(), kAdjectives.end());
  EXPECT_EQ(adjectives.size(), 422u);
  for (size_t i = 0; i < kAdjectives.size(); ++i) {
    std::string_view w = kAdjectives[i];
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 8) << w;
    EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << w;
    if (i > 0) {
      EXPECT_LT(kAdjectives[i - 1], w);
    }
  }
  EXPECT_EQ(kAdjectives.front(), "able");
  EXPECT_EQ(kAdjectives[4], "accurate");
  EXPECT_EQ(kAdjectives.back(), "worthy");

  std::set<std::string_view> animals(kAnimals.begin(), kAnimals.end());
  EXPECT_EQ(animals.size(), 424u);
  for (size_t i = 0; i < kAnimals.size(); ++i) {
    std::string_view w = kAnimals[i];
    EXPECT_TRUE(w.size() >= 2 && w.size() <= 8) << w;
    EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << w;
    if (i > 0) {
      std::string_view prev = kAnimals[i - 1];
      // Length ranks before the alphabet: "ox" precedes "bat" although b sorts before o.
      EXPECT_TRUE(prev.size() < w.size() || (prev.size() == w.size() && prev < w)) << w;
    }
  }
  EXPECT_EQ(kAnimals.front(), "ox");
  EXPECT_EQ(kAnimals[4], "bat");
  EXPECT_EQ(kAnimals.back(), "werewolf");
  EXPECT_TRUE(animals.contains("unicorn") && animals.contains("phoenix"));
}

TEST(GenerateTest, JoinsAnAdjectiveAndAnAnimal) {
  std::set<std::string_view> adjectives(kAdjectives.begin(), kAdjectives.end());
  std::set<std::string_view> animals(kAnimals.begin(), kAnimals.end());
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string name = Generate().value();
    // The words hold nothing but a to z, so the first hyphen is the joint.
    size_t hyphen = name.find('-');
    ASSERT_NE(hyphen, std::string::npos) << name;
    EXPECT_TRUE(adjectives.contains(name.substr(0, hyphen))) << name;
    EXPECT_TRUE(animals.contains(name.substr(hyphen + 1))) << name;
    seen.insert(name);
  }
  // 50 draws from 178,928 names: a repeat among them all would point at a broken source.
  EXPECT_GT(seen.size(), 40u);
}

TEST(PickTest, RedrawsTheUnevenTopOfTheRange) {
  // 2^32 mod 3 is 1, so 0xffffffff lies in the uneven stretch and is drawn again.
  std::vector<std::string> draws = {std::string("\xff\xff\xff\xff", 4),
                                    std::string("\x04\x00\x00\x00", 4)};
  // Advanced on each call, so it ends as the number of draws; a third draw would make at() throw.
  size_t next = 0;
  internal::RandomSource source = [&](size_t count) -> base::Result<std::string> {
    EXPECT_EQ(count, 4u);
    return draws.at(next++);
  };
  const std::array<std::string_view, 3> words = {"a", "b", "c"};
  // The second draw leaves remainder 1 on division by 3 in either byte order (4, or 2^26), which
  // is the index of "b".
  EXPECT_EQ(internal::pick(words, source).value(), "b");
  EXPECT_EQ(next, 2u);
}

TEST(PickTest, ReportsARandomSourceFailure) {
  internal::RandomSource broken = [](size_t) -> base::Result<std::string> {
    return base::Fail(base::Error("getrandom: no entropy"));
  };
  EXPECT_EQ(internal::pick(kAnimals, broken).error().message(),
            "flockname: draw from a 424-word list: getrandom: no entropy");
}

}  // namespace
}  // namespace pelmor::flockname
