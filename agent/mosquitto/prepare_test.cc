// The broker's configuration and password lines, and Prepare passing other apps by
// (prepare_linux_test.cc installs the broker's files for real with the guest's mkdir, chown and
// mv).
#include "agent/mosquitto/prepare.h"

#include "agent/mosquitto/config.h"
#include "agent/mosquitto/credentials.h"
#include "base/read_file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/broker_manifest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::mosquitto {
namespace {

using ::testing::HasSubstr;

using pelmor::testing::BrokerManifest;

TEST(MosquittoConfigTest, BindFollowsTheNetworkMode) {
  const std::string golden =
      base::ReadFile(PELMOR_MOSQUITTO_TESTDATA "/mosquitto.conf.golden").value();
  struct Case {
    std::string network;
    std::string bind_line;
  };
  for (const Case& c :
       {Case{"host", "listener 9883 127.0.0.1\n"}, Case{"private", "listener 9883 0.0.0.0\n"},
        Case{"", "listener 9883 0.0.0.0\n"}, Case{"bridge", "listener 9883 0.0.0.0\n"}}) {
    base::Result<std::string> text =
        internal::renderConf(internal::confSource(), BrokerManifest(c.network));
    ASSERT_TRUE(text) << c.network;
    // The newline in front makes the listener begin a line, so a commented-out copy would not
    // satisfy the check.
    EXPECT_THAT(*text, HasSubstr("\n" + c.bind_line)) << c.network;
    if (c.network != "host") {
      EXPECT_EQ(*text, golden) << c.network;
    }
  }
}

// Both wrong counts are tried, none and two. Each has its own message, so a template edit that
// loses or repeats the placeholder stops with an error.
TEST(MosquittoConfigTest, RefusesATemplateWithoutOneBindPlaceholder) {
  EXPECT_EQ(internal::renderConf("listener 9883\n", BrokerManifest()).error().message(),
            "mosquitto: the config template no longer carries @BIND@");
  EXPECT_EQ(internal::renderConf("listener 9883 @BIND@\nbind @BIND@\n", BrokerManifest())
                .error()
                .message(),
            "mosquitto: the config template carries @BIND@ more than once");
}

// The salt is passed in rather than drawn, which makes the hash repeatable. Its 12 bytes encode to
// exactly 16 base64 characters with no padding, while the 64-byte hash ends in "==".
TEST(MosquittoPasswdTest, LinesHaveTheShapeMosquittoPasswdWrites) {
  // Checked against mosquitto_passwd 2.0.11's own line for "probe"/"secret" with this salt.
  const std::string salt("\x04\xdd\x67\x57\xf5\x8f\xb2\x9f\xff\x52\xae\xfe", 12);
  EXPECT_EQ(internal::passwdLine("probe", "secret", salt),
            "probe:$7$101$BN1nV/WPsp//Uq7+$ogGfOxQkeOkO9xfR45z2Oui5f1X0yBwZuu0VSa9i8vu+28pIMeIXTY1"
            "SnCh/LGPxj/tp+lQgnBfVMAdkrYblVg==");
}

// Only the name differs from the broker's manifest, so the name alone must make Prepare succeed
// without running a command.
TEST(MosquittoPrepareTest, OtherAppsAreLeftAlone) {
  pelmor::testing::TempDir dir;
  pelmor::testing::ScratchExecutor ex;
  manifest::Manifest other = BrokerManifest();
  other.name = "mealie";
  ASSERT_TRUE(Prepare(base::Context::Background(), ex, other,
                      apps::AdapterFolders{dir.Path("run"), dir.Path("state")}));
  EXPECT_TRUE(ex.Log().empty());
}

}  // namespace
}  // namespace pelmor::mosquitto
