// The adapter switch, app by app: what each known app gets and the neutral answer for the rest.
#include <chrono>

#include "agent/guestagent/apps/app_adapter.h"
#include "agent/guestagent/apps/ring_adapter.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the smallest manifest these tests need: one primary container with a port. Passing false
// for with_config leaves out the /config mount, which is how the ring test gets a Home Assistant
// without its configuration.
manifest::Manifest app(std::string name, bool with_config = true) {
  manifest::Manifest m;
  m.name = std::move(name);
  manifest::Container c;
  c.name = "main";
  // Sixty-four hex digits give the reference the shape of a real sha256 digest.
  c.image = "x@sha256:" + std::string(64, 'a');
  c.primary = true;
  c.port = 8123;
  if (with_config) c.mounts = {{"data", "config", "/config"}};
  m.containers = {c};
  return m;
}

// An exit code of 0 is set explicitly for the replies that do their work in a lambda and must then
// report success.
base::RunResult succeeded() {
  base::RunResult result;
  result.exit = base::ExitInfo::Exited(0);
  return result;
}

// A fake whose mv moves its files and whose other commands succeed.
void answerEverything(testing::FakeExecutor& fake) {
  // Files put in place by writing a temporary one and moving it would not show under their final
  // names unless the fake carried out the mv. In "mv -f from to" the source is argv[2] and the
  // target argv[3]. The mode moves along with the text because the tests check modes at the final
  // path. A missing source would yield an empty file with mode 0, and the failed removal then
  // reports it.
  fake.runner.ExpectPrefix({"mv", "-f"})
      .Reply([&fake](const testing::RecordedCall& call) {
        const std::string& from = call.argv[2];
        fake.AddFile(call.argv[3], fake.File(from).value_or(""), fake.Mode(from).value_or(0));
        EXPECT_TRUE(fake.Remove(from));
        return succeeded();
      })
      .Times(0);
  // Times(0) does not forbid calls here: the tests below go on to find commands that this rule
  // answered.
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
}

TEST(AppSwitchTest, QuiesceFlushesTheBrokerAndHoldsNoOtherAppStill) {
  testing::FakeExecutor fake;
  answerEverything(fake);
  // SIGUSR1 asks mosquitto to write its persistence database to disk. The result is still an error
  // although the command succeeds, because the broker keeps running and there is no hold to
  // release; the message tells the caller that the flush was done.
  base::Result<Release> broker = AdapterSwitch().quiesce(base::Context::Background(), fake, 1883,
                                                         "pelmor-mosquitto-main", app("mosquitto"));
  ASSERT_FALSE(broker);
  EXPECT_EQ(broker.error().message(),
            "apps: mosquitto flushed its persistence database; it has no way to hold still");
  EXPECT_THAT(fake.runner.Commands(),
              ElementsAre(std::vector<std::string>{"podman", "kill", "--signal", "SIGUSR1",
                                                   "pelmor-mosquitto-main"}));
  // These apps get no flush, so their message speaks of holding still and nothing else.
  for (const char* name : {"mealie", "files", "nextcloud"}) {
    base::Result<Release> other =
        AdapterSwitch().quiesce(base::Context::Background(), fake, 80, "c", app(name));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), std::string("apps: ") + name + " has no way to hold still");
  }
  // The count is still the broker's single kill, so the loop ran no command.
  EXPECT_EQ(fake.runner.Commands().size(), 1u);
}

TEST(AppSwitchTest, AFailedFlushIsTheBrokersError) {
  testing::FakeExecutor fake;
  // The container is missing, so the signal reaches nobody. The error must carry podman's status
  // and words in place of the "flushed" message, or the caller would believe the data had reached
  // the disk.
  fake.runner.ExpectPrefix({"podman", "kill"}).Output("no such container\n").ExitCode(125);
  base::Result<Release> broker =
      AdapterSwitch().quiesce(base::Context::Background(), fake, 1883, "c", app("mosquitto"));
  ASSERT_FALSE(broker);
  EXPECT_EQ(broker.error().message(),
            "mosquitto: ask the broker to persist: exit status 125: no such container");
}

TEST(AppSwitchTest, OnlyHomeAssistantOwnsItsHealthWord) {
  testing::FakeExecutor fake;
  // No value means the adapter leaves the health word to the caller. Home Assistant is not in the
  // loop, and the empty command list shows that the other apps are not even probed.
  for (const char* name : {"mosquitto", "mealie", "files", "nextcloud"}) {
    EXPECT_EQ(HealthOverride(base::Context::Background(), fake, 80, app(name)), std::nullopt)
        << name;
  }
  EXPECT_THAT(fake.runner.Commands(), IsEmpty());
}

TEST(AppSwitchTest, RingAnswersAreNeutralWithoutHomeAssistantsConfiguration) {
  testing::FakeExecutor fake;
  // Home Assistant is built without its /config mount, while the others keep theirs, so both
  // reasons for a neutral answer are covered: no configuration to look at and no ring checks for
  // the app.
  for (const manifest::Manifest& m : {app("home-assistant", false), app("mosquitto"), app("mealie"),
                                      app("files"), app("nextcloud")}) {
    Detected found =
        AdapterSwitch().detect(base::Context::Background(), fake, "/old", "/new", true, m);
    // Neutral means no change, no resets and no error from detect, nothing found by corrupt, and
    // true from sampled.
    EXPECT_EQ(found.changed, "") << m.name;
    EXPECT_THAT(found.resets, IsEmpty()) << m.name;
    EXPECT_FALSE(found.error) << m.name;
    EXPECT_THAT(AdapterSwitch().corrupt(base::Context::Background(), fake, "/m", m), IsEmpty());
    // The same member is both the whole ring and the one asked about, so sampled has no other
    // member to compare with.
    RingMember member{"/m", "/m.app.json", base::kZeroTime, true};
    EXPECT_TRUE(AdapterSwitch().sampled(base::Context::Background(), fake, {member}, m, member));
  }
  // Neither commands nor file replacements may happen, since a neutral answer needs no work on the
  // guest.
  EXPECT_THAT(fake.runner.Commands(), IsEmpty());
  EXPECT_THAT(fake.Replacements(), IsEmpty());
}

TEST(AppSwitchTest, AResetEntryWithoutAFolderAddsNothingToThePhrase) {
  // An entry is expected to read "folder/rest"; one without a slash has no folder to name. The
  // phrase is compared with the one for an empty list, so the test does not depend on its wording.
  EXPECT_EQ(AdapterSwitch().reset_phrase({"no-folder"}), AdapterSwitch().reset_phrase({}));
  // The same holds beside a usable entry: "alone" adds nothing after "config/x".
  EXPECT_EQ(AdapterSwitch().reset_phrase({"config/x", "alone"}),
            AdapterSwitch().reset_phrase({"config/x"}));
}

TEST(AppSwitchTest, OnlyTheBrokerIsAnnouncedAndOnlyUnderAFlockName) {
  // The flock name becomes part of the announced name, so an empty one announces nothing.
  EXPECT_THAT(Announce("", app("mosquitto")), IsEmpty());
  std::vector<routes::Announcement> announced = Announce("oak", app("mosquitto"));
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].name, "pelmor-oak-mosquitto");
  EXPECT_EQ(announced[0].type, "_mqtt._tcp");
  // The manifest built above says port 8123, so 1883 shows that the announcement does not take its
  // port from there.
  EXPECT_EQ(announced[0].port, 1883);
  for (const char* name : {"home-assistant", "mealie", "files", "nextcloud"}) {
    EXPECT_THAT(Announce("oak", app(name)), IsEmpty()) << name;
  }
}

TEST(AppSwitchTest, PrepareHandsEachKnownAppToItsAdapter) {
  testing::FakeExecutor fake;
  answerEverything(fake);
  // Nextcloud goes first because the check for no commands holds only while the shared fake has
  // recorded none.
  ASSERT_TRUE(Prepare(base::Context::Background(), fake, app("nextcloud")));
  EXPECT_THAT(fake.runner.Commands(), IsEmpty());

  ASSERT_TRUE(Prepare(base::Context::Background(), fake, app("mosquitto")));
  EXPECT_TRUE(fake.File("/run/pelmor/mosquitto/mosquitto.conf"));
  // The password file is readable by its owner and writable by nobody, while the JSON files below
  // stay writable for their owner. These modes keep the credentials from other users.
  EXPECT_EQ(fake.Mode("/run/pelmor/mosquitto/passwd"), 0400u);
  EXPECT_EQ(fake.Mode("/run/pelmor/dashboard/broker.json"), 0600u);
  EXPECT_EQ(fake.Mode("/var/lib/pelmor/.mosquitto.json"), 0600u);

  ASSERT_TRUE(Prepare(base::Context::Background(), fake, app("mealie")));
  // Each setting is a file named after it that holds the bare value, with no newline at the end.
  EXPECT_EQ(fake.File("/run/pelmor/mealie/settings/ALLOW_PASSWORD_LOGIN"), "false");
  EXPECT_EQ(fake.Mode("/run/pelmor/mealie/settings/REVERSE_PROXY_AUTH_SECRET"), 0400u);

  ASSERT_TRUE(Prepare(base::Context::Background(), fake, app("files")));
  EXPECT_EQ(fake.Mode("/run/pelmor/files/config.yaml"), 0600u);
  EXPECT_EQ(fake.Mode("/run/pelmor/files/gate.key"), 0600u);
  // The commands are kept in one local so that begin and end belong to the same vector.
  const std::vector<std::vector<std::string>> commands = fake.runner.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      std::vector<std::string>{"mkdir", "-p", "/run/pelmor/files",
                                               "/run/pelmor/files-view"}),
            commands.end());
}

TEST(AppSwitchTest, HomeAssistantGetsItsBrokerAccountInItsPrivateFolder) {
  testing::FakeExecutor fake;
  // Plays podman cp by creating the file at its last argument. It is set up before the catch-all,
  // which would report success without producing any file.
  fake.runner.ExpectPrefix({"podman", "cp"}).Reply([&](const testing::RecordedCall& call) {
    fake.AddFile(call.argv.back(), "#!/bin/sh\nexec hass\n");
    return succeeded();
  });
  answerEverything(fake);
  ASSERT_TRUE(Prepare(base::Context::Background(), fake, app("home-assistant")));
  const std::string path = "/run/pelmor/home-assistant/mqtt.json";
  EXPECT_EQ(fake.Mode(path), 0600u);
  // The password is matched by shape, 32 lowercase hex digits, not by value. The pattern has to
  // cover the whole text, so an extra field or a trailing newline would fail.
  EXPECT_THAT(fake.File(path).value_or(""),
              ::testing::MatchesRegex(
                  R"(\{"username":"homeassistant","password":"[0-9a-f]{32}","port":1883\})"));
  // The account file must be the last one replaced, after the other files Prepare puts in place.
  EXPECT_EQ(fake.Replacements().back(), path);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
