/*
 * Compares the whole name from each builder, then checks that an empty flock or app gives an empty
 * string.
 */
#include "shared/routes/hostname.h"

#include <gtest/gtest.h>

namespace pelmor::routes {
namespace {

TEST(HostNameTest, QualifiesByFlockAndIsEmptyWithoutEitherName) {
  EXPECT_EQ(HostName("oak", "mealie"), "pelmor-oak-mealie.local");
  EXPECT_EQ(HostName("", "mealie"), "");
  EXPECT_EQ(HostName("oak", ""), "");
}

TEST(FlockHostNameTest, IsTheNameThePublisherAnnouncesForTheFlock) {
  EXPECT_EQ(FlockHostName("witty-otter"), "pelmor-witty-otter.local");
  EXPECT_EQ(FlockHostName(""), "");
}

TEST(BareHostNameTest, NamesTheAppAlone) {
  EXPECT_EQ(BareHostName("home-assistant"), "pelmor-home-assistant.local");
  EXPECT_EQ(BareHostName(""), "");
}

TEST(RemoteHostNameTest, NamesTheAppUnderTheFlocksDomain) {
  // The order is the reverse of HostName's: the app comes before the flock, and the domain ends
  // the name, dots and all.
  EXPECT_EQ(RemoteHostName("oak", "mealie", "nesk.pelmor.net"), "mealie.oak.nesk.pelmor.net");
  EXPECT_EQ(RemoteHostName("", "mealie", "nesk.pelmor.net"), "");
}

}  // namespace
}  // namespace pelmor::routes
