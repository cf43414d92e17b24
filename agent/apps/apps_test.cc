/*
 * Checks the app switch against literal strings: the mounts, user and capabilities a container
 * gets, the folders taken from the environment, and the sentences that say how to reach an app.
 * Manifests come from app(), which puts a primary container at index 0 and a plain one at index 1,
 * so tests choose a container by its index. The environment belongs to the whole process, so the
 * fixture clears PELMOR_RUN_DIR around its tests, while the one test that sets PELMOR_BIN_DIR
 * clears that one itself.
 */
#include "agent/apps/apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/setenv.h"

namespace pelmor::apps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The manifest has no ports of its own; 8080 on the primary container is what Reach falls back to.
// `side` leaves `primary` at its default, which has to be false for OtherContainersGetNothing to
// hold.
manifest::Manifest app(std::string name) {
  manifest::Manifest m;
  m.name = std::move(name);
  manifest::Container main;
  main.name = "main";
  main.primary = true;
  main.port = 8080;
  manifest::Container side;
  side.name = "side";
  m.containers = {main, side};
  return m;
}

class AppsTest : public ::testing::Test {
 protected:
  // Clears a value inherited from the shell that started the tests; TearDown clears one that a
  // test left set.
  void SetUp() override { ASSERT_TRUE(base::Unsetenv("PELMOR_RUN_DIR")); }
  void TearDown() override { ASSERT_TRUE(base::Unsetenv("PELMOR_RUN_DIR")); }
};

// ElementsAre checks the order as well: the adapter's own mounts, then the app directory, then the
// socket.
TEST_F(AppsTest, VolumesOfThePrimaryContainers) {
  auto volumes = [](const std::string& name) {
    manifest::Manifest m = app(name);
    return Volumes(m, m.containers[0]);
  };
  EXPECT_THAT(
      volumes("home-assistant"),
      ElementsAre("/run/pelmor/home-assistant/run:/etc/services.d/home-assistant/run:ro,exec",
                  "/run/pelmor/alerts:/pelmor-alerts:ro",
                  "/run/pelmor/home-assistant:/pelmor:ro,exec",
                  "/run/pelmor/agent.sock:/pelmor-agent.sock:rw"));
  // Mosquitto and Mealie get neither the app directory nor the socket, so the adapter's mounts are
  // the whole list.
  EXPECT_THAT(
      volumes("mosquitto"),
      ElementsAre("/run/pelmor/mosquitto/mosquitto.conf:/mosquitto/config/mosquitto.conf:ro",
                  "/run/pelmor/mosquitto/passwd:/mosquitto/config/passwd:ro",
                  "/run/pelmor/mosquitto/acl:/mosquitto/config/acl:ro"));
  EXPECT_THAT(volumes("mealie"), ElementsAre("/run/pelmor/mealie/settings:/run/secrets:ro"));
  EXPECT_THAT(volumes("files"),
              ElementsAre("/run/pelmor/files-view:/srv:rslave", "/run/pelmor/files:/pelmor:ro"));
  // Being primary is not enough: the name must match exactly, so "Files" with a capital gets
  // nothing.
  EXPECT_THAT(volumes("paperless"), IsEmpty());
  EXPECT_THAT(volumes("Files"), IsEmpty());
}

TEST_F(AppsTest, OtherContainersGetNothing) {
  for (std::string name : {"home-assistant", "mosquitto", "mealie", "files", "paperless"}) {
    manifest::Manifest m = app(name);
    EXPECT_THAT(Volumes(m, m.containers[1]), IsEmpty()) << name;
    EXPECT_EQ(User(m, m.containers[1]), "") << name;
    EXPECT_EQ(Capabilities(m, m.containers[1]), "") << name;
  }
}

TEST_F(AppsTest, OnlyTheAppDirectoryAndSocketFollowTheRunDir) {
  manifest::Manifest m = app("home-assistant");
  // The first two sources stay under /run/pelmor although run_dir is /tmp/run; the last two move
  // with it.
  EXPECT_THAT(
      Volumes(m, m.containers[0], GuestFolders{.run_dir = "/tmp/run"}),
      ElementsAre("/run/pelmor/home-assistant/run:/etc/services.d/home-assistant/run:ro,exec",
                  "/run/pelmor/alerts:/pelmor-alerts:ro", "/tmp/run/home-assistant:/pelmor:ro,exec",
                  "/tmp/run/agent.sock:/pelmor-agent.sock:rw"));
  // Nothing reads the environment on the way: only main does, once.
  ASSERT_TRUE(base::Setenv("PELMOR_RUN_DIR", "/elsewhere"));
  // A default GuestFolders ignores the variable that was just set.
  EXPECT_EQ(InboundSocket({}), "/run/pelmor/agent.sock");
}

TEST_F(AppsTest, FoldersFromTheEnvironmentWhereSetAndNotEmpty) {
  ASSERT_TRUE(base::Unsetenv("PELMOR_BIN_DIR"));
  EXPECT_EQ(GuestFolders::FromEnvironment().run_dir, "/run/pelmor");
  EXPECT_EQ(GuestFolders::FromEnvironment().bin_dir, "/var/lib/pelmor-bin");
  ASSERT_TRUE(base::Setenv("PELMOR_RUN_DIR", "/tmp/run"));
  ASSERT_TRUE(base::Setenv("PELMOR_BIN_DIR", "/opt/pelmor"));
  EXPECT_EQ(GuestFolders::FromEnvironment().run_dir, "/tmp/run");
  EXPECT_EQ(GuestFolders::FromEnvironment().bin_dir, "/opt/pelmor");
  // An empty value counts as unset; taken literally, it would turn AppDir for "files" into
  // "/files".
  ASSERT_TRUE(base::Setenv("PELMOR_RUN_DIR", ""));
  ASSERT_TRUE(base::Setenv("PELMOR_BIN_DIR", ""));
  EXPECT_EQ(GuestFolders::FromEnvironment().run_dir, "/run/pelmor");
  EXPECT_EQ(GuestFolders::FromEnvironment().bin_dir, "/var/lib/pelmor-bin");
  ASSERT_TRUE(base::Unsetenv("PELMOR_BIN_DIR"));
}

TEST_F(AppsTest, UserAndCapabilities) {
  manifest::Manifest files = app("files");
  manifest::Manifest hass = app("home-assistant");
  EXPECT_EQ(User(files, files.containers[0]), "0");
  EXPECT_EQ(User(hass, hass.containers[0]), "");
  EXPECT_EQ(Capabilities(hass, hass.containers[0]), "NET_RAW NET_ADMIN");
  EXPECT_EQ(Capabilities(files, files.containers[0]), "");
}

TEST(ReachTest, Sentences) {
  manifest::Manifest mosquitto = app("mosquitto");
  // Reach names the first port, so 1883 appears in the sentences and 9001 does not.
  mosquitto.ports = {1883, 9001};
  manifest::Manifest portless = app("mosquitto");
  manifest::Manifest noPrimary = app("paperless");
  // With no container marked primary, Primary() still has to return one whose port is 0, as the
  // last case expects.
  noPrimary.containers[0].primary = false;
  struct Case {
    manifest::Manifest m;
    std::string flock;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {mosquitto, "oak", "point MQTT clients at pelmor-mosquitto.local:1883"},
           {mosquitto, "", "it accepts MQTT connections on port 1883"},
           {portless, "oak", "it publishes no address of its own yet"},
           {portless, "", "it publishes no address of its own yet"},
           {app("mealie"), "oak", "reach it at http://pelmor-mealie.local/"},
           {app("mealie"), "", "it answers on port 8080"},
           {noPrimary, "", "it answers on port 0"},
       }) {
    EXPECT_EQ(Reach(c.m, c.flock), c.want) << c.m.name << " " << c.flock;
  }
}

}  // namespace
}  // namespace pelmor::apps
