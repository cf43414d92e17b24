/*
 * Runs mintIdentity against a temporary data folder and checks the returned Config, the files
 * under state/ and the log lines together. The tests vary what is known beforehand: values already
 * recorded, a node named in the environment, or a configured flock name. The last test calls the
 * two generators directly and checks only the form of their values.
 */
#include "agent/host/core/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/core/identity_test_fixture.h"
#include "testing/log_capture.h"
#include "testing/regex_matchers.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using pelmor::testing::FullyMatches;

using ::testing::IsEmpty;

// Two of the three values are recorded, so only flock-name is minted and only its line is logged.
// The space and the CRLF around the node id are trimmed in the Config.
TEST(MintIdentityTest, MintsOnlyWhatIsMissingAndKeepsTrimmedValues) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("state/node-id", " pelmor-node-abcdef\r\n");
  dir.WriteFile("state/flock-id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427\n");
  pelmor::testing::LogCapture capture;
  MapEnvironment env;
  Config c = mintIdentity(ConfigIn(dir), env, capture.log()).value();
  EXPECT_EQ(c.node, "pelmor-node-abcdef");
  // The file still has its untrimmed bytes: a recorded value is read, not rewritten in a tidier
  // form.
  EXPECT_EQ(dir.ReadFile("state/node-id"), " pelmor-node-abcdef\r\n");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_THAT(capture.Lines()[0], ::testing::StartsWith("identity: this install is called "));
  EXPECT_EQ(c.flock_name + "\n", dir.ReadFile("state/flock-name"));
}

// NODE turns off minting as a whole, not just for the node id: the flock id stays empty and not
// even the state folder is created.
TEST(MintIdentityTest, AnExplicitNodeMintsNothing) {
  pelmor::testing::TempDir dir;
  MapEnvironment env(std::map<std::string, std::string, std::less<>>{{"NODE", "alpha"}});
  Config c = ConfigFromEnv(env, DataFolder::Linux(dir.path()));
  pelmor::testing::LogCapture capture;
  Config out = mintIdentity(c, env, capture.log()).value();
  EXPECT_EQ(out.node, "alpha");
  EXPECT_EQ(out.flock_id, "");
  EXPECT_THAT(capture.Lines(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("state")));
}

// The configured name wins in the returned Config, but it is not what gets recorded as this
// machine's flock name.
TEST(MintIdentityTest, ConfiguredFlockValuesStay) {
  pelmor::testing::TempDir dir;
  MapEnvironment env(std::map<std::string, std::string, std::less<>>{{"FLOCK_NAME", "bold-ox"}});
  Config c = ConfigFromEnv(env, DataFolder::Linux(dir.path()));
  Config out = mintIdentity(c, env, base::Logf()).value();
  EXPECT_EQ(out.flock_name, "bold-ox");
  EXPECT_NE(dir.ReadFile("state/flock-name"), "bold-ox\n");
}

TEST(IdentityFormatTest, NewValuesHaveTheirShapes) {
  EXPECT_THAT(internal::newNodeID().value(), FullyMatches("pelmor-node-[0-9a-f]{6}"));
  EXPECT_THAT(internal::newFlockID().value(),
              FullyMatches("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // A version-4 UUID has 122 random bits, so two equal ones in a row would mean that the source is
  // not random.
  EXPECT_NE(internal::newFlockID().value(), internal::newFlockID().value());
}

}  // namespace
}  // namespace pelmor::host
