/*
 * Checks the account rules and the device labels through tables of input and expected result. The
 * account cases run NewAccount and NormaliseUsername without a state file, since neither needs an
 * App. The label cases feed whole user agent strings to DeviceLabel, where the order of its checks
 * decides the answer.
 */
#include "dashboard/account.h"

#include <gtest/gtest.h>

#include "dashboard/device_label.h"

namespace pelmor::dashboard {
namespace {

// A name that only repeats the raw username is rebuilt from the cleaned one: "Émile" twice gives
// "Mile", while "Émile Zola" is kept. For root even a real name such as "Charlie Root" gives way
// to "Owner".
TEST(AccountTest, NewAccountFromTheHandoff) {
  const struct {
    std::string name, username, language;
    std::string want_username, want_name, want_language;
  } cases[] = {
      {"", "Jane.Doe", "", "janedoe", "Janedoe", "en"},
      {"", "root", "", "owner", "Owner", "en"},
      {"Charlie Root", "root", "de", "owner", "Owner", "de"},
      {"", "", "", "owner", "Owner", "en"},
      {"  Jane Doe  ", "jane", "FR", "jane", "Jane Doe", "fr"},
      {"JANE", " jane ", "eng", "jane", "Jane", "en"},
      {"Émile", "Émile", "e1", "mile", "Mile", "en"},
      {"Émile Zola", "Émile", "", "mile", "Émile Zola", "en"},
      {"", "4ever_me", "", "ever_me", "Ever_me", "en"},
  };
  for (const auto& c : cases) {
    base::Result<Account> a = NewAccount(c.name, c.username, c.language);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->username, c.want_username) << c.username;
    EXPECT_EQ(a->name, c.want_name) << c.username;
    EXPECT_EQ(a->language, c.want_language) << c.username;
    // The id is random, so only its length and alphabet can be checked.
    EXPECT_EQ(a->id.size(), 16u);
    EXPECT_EQ(a->id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  }
}

// Leading digits and marks go until a letter is kept: "_-9x-1_" gives "x-1_".
TEST(AccountTest, NormaliseUsername) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"4ever_me", "ever_me"},
      {"Émile", "mile"},
      {"Jane.Doe", "janedoe"},
      {"_-9x-1_", "x-1_"},
      {"", ""},
      {"a\xff\xfe b", "ab"},
      {"ÄÖÜ", ""},
      {"MiXeD-Case", "mixed-case"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseUsername(c.in), c.want) << c.in;
}

// Many agents match several names: Edge's also holds Chrome and Safari, Android's holds Linux, and
// the iPhone's holds "Mac OS X". The last row shows that matching respects case, since the text
// comes back unchanged.
TEST(DeviceLabelTest, FirstHitOfEachListWins) {
  const struct {
    std::string agent, want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36 "
       "Edg/120",
       "Edge on Windows"},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/120 Mobile Safari/537.36", "Chrome on Android"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Safari/604.1", "Safari on iPhone"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0; rv:120.0) Firefox/120.0", "Firefox on Mac"},
      {"Mozilla/5.0 (X11; CrOS x86_64) Chrome/120", "Chrome on ChromeOS"},
      {"Mozilla/5.0 (Linux; Android 13) SamsungBrowser/23 Chrome/115",
       "Samsung Internet on Android"},
      {"Opera/9 (Windows) OPR/100 Chrome/115", "Opera on Windows"},
      {"curl/7.88.1", "curl"},
      {"X11; Linux", "Linux"},
      {"SomeBot/1.0", "SomeBot/1.0"},
      {"", "Unknown device"},
      {"firefox on windows", "firefox on windows"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceLabel(c.agent), c.want) << c.agent;
}

}  // namespace
}  // namespace pelmor::dashboard
