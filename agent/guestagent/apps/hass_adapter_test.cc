// The switch's Home Assistant column: preparation with its inbound token, its own health word,
// and the ring's comparison of two members on the real file system.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/guestagent/apps/app_adapter.h"
#include "agent/guestagent/apps/ring_adapter.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

const std::string kPrep = "/run/pelmor/home-assistant";

// The smallest manifest these tests need: one primary container on port 8123 with a single data
// mount. Tests that want another app copy it and change only the name.
manifest::Manifest homeAssistant() {
  manifest::Manifest m;
  m.name = "home-assistant";
  manifest::Container core;
  core.name = "core";
  core.image = "ghcr.io/x/home-assistant@sha256:" + std::string(64, 'a');
  core.primary = true;
  core.port = 8123;
  core.mounts = {{"data", "config", "/config"}};
  m.containers = {core};
  return m;
}

// A scripted Reply has to hand back a whole RunResult, so this one is given exit status 0.
base::RunResult succeeded() {
  base::RunResult result;
  result.exit = base::ExitInfo::Exited(0);
  return result;
}

TEST(HassAdapterTest, PrepareNarrowsTheFolderBeforeEitherTokenAndWritesThem0600) {
  testing::FakeExecutor fake;
  // Starts at a number that cannot pass the later check for 0, so a chmod that never ran would
  // fail the test as well.
  size_t writes_before_narrowing = 99;
  // Counts the files written so far at the moment the chmod runs. Zero means that no token ever
  // lay in the folder while it still had its wider mode.
  fake.runner.Expect({"chmod", "700", kPrep}).Reply([&](const testing::RecordedCall&) {
    writes_before_narrowing = fake.Replacements().size();
    return succeeded();
  });
  fake.runner
      .ExpectPrefix({"podman", "cp", "pelmor-hass-extract:/etc/services.d/home-assistant/run"})
      .Reply([&](const testing::RecordedCall& call) {
        // The last argument of podman cp is the destination, so the reply puts a small run script
        // there, as the real copy would.
        fake.AddFile(call.argv.back(), "#!/bin/sh\nexec hass\n");
        return succeeded();
      });
  // Accepts any argv, so the other commands that Prepare runs need no script of their own.
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);

  base::Status prepared = Prepare(base::Context::Background(), fake, homeAssistant());
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(writes_before_narrowing, 0u);
  const std::vector<std::string> writes = fake.Replacements();
  // Stops the test here if fewer than two files were written, because the next lines index the
  // list.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], kPrep + "/inbound.token");
  EXPECT_EQ(writes[1], kPrep + "/token");
  std::optional<std::string> inbound = fake.File(kPrep + "/inbound.token");
  ASSERT_TRUE(inbound);
  // Sixty-four lowercase hex digits, which encode 32 bytes.
  EXPECT_EQ(inbound->size(), 64u);
  EXPECT_EQ(inbound->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fake.Mode(kPrep + "/inbound.token"), 0600u);
  EXPECT_EQ(fake.Mode(kPrep + "/token"), 0600u);
  EXPECT_EQ(fake.File(kPrep + "/run.original"), std::nullopt);  // moved by the scripted mv

  // Every converge replaces the inbound token.
  ASSERT_TRUE(Prepare(base::Context::Background(), fake, homeAssistant()));
  // The first token was kept in a local, so a second Prepare that reused the file would be
  // noticed.
  EXPECT_NE(fake.File(kPrep + "/inbound.token"), inbound);
}

// The two empty-looking answers differ: an empty string means that the adapter has taken charge of
// the word and has nothing to say, while nullopt means that the app is not its concern. The app's
// name alone makes the difference here, as the rest of the manifest is the same.
TEST(HassAdapterTest, HomeAssistantOwnsItsHealthWordEvenWithoutAToken) {
  testing::FakeExecutor fake;
  EXPECT_EQ(HealthOverride(base::Context::Background(), fake, 8123, homeAssistant()), "");
  manifest::Manifest other = homeAssistant();
  other.name = "notes";
  EXPECT_EQ(HealthOverride(base::Context::Background(), fake, 8123, other), std::nullopt);
}

// Makes the parent folders first, because an ofstream does not create them and would fail without
// a sound.
void put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Links to a FIFO, /dev/zero and a guest file, and a FIFO itself, where the configuration
// should be: each is absent from the comparison at once, and nothing outside the member is read.
TEST(HassAdapterTest, PlantedLinksAndSpecialFilesNeitherHangNorMislead) {
  testing::TempDir dir;
  const std::string older = dir.Path("ring/home-assistant-clock-1");
  const std::string newer = dir.Path("ring/home-assistant-clock-2");
  put(dir.Path("guest-secret"), "secret: 1\n");
  // The older member has a regular automations file and HACS at version 1; the differences
  // expected below are measured against these two.
  put(older + "/config/automations.yaml", "- id: a\n");
  put(older + "/config/custom_components/hacs/manifest.json", R"({"name":"HACS","version":"1"})");
  std::filesystem::create_directories(newer + "/config");
  ASSERT_EQ(::mkfifo((dir.Path("fifo")).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((newer + "/config/scenes.yaml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", newer + "/config/configuration.yaml");
  std::filesystem::create_symlink(dir.Path("fifo"), newer + "/config/scripts.yaml");
  // The link counts as no file, so automations appear to have gone from the newer member, which
  // gives "changed automations" without the target being read.
  std::filesystem::create_symlink(dir.Path("guest-secret"), newer + "/config/automations.yaml");
  std::filesystem::create_directories(newer + "/config/packages/with blank");
  std::filesystem::create_symlink("/dev/zero", newer + "/config/packages/zero.yaml");
  // The blank in the folder and the line break in the file name would split a listing that is read
  // by words or by lines. As a regular file found only in the newer member, it accounts for
  // "changed configuration".
  put(newer + "/config/packages/with blank/new\nline.yaml", "x: 1\n");
  // The file is empty, so its name alone has to mark the reset.
  put(newer + "/config/.storage/auth.corrupt.2026", "");
  put(newer + "/config/custom_components/hacs/manifest.json", R"({"name":"HACS","version":"2"})");

  // Uses the real executor, because links, FIFOs and devices have to behave as the kernel makes
  // them.
  OsExecutor os;
  const auto start = std::chrono::steady_clock::now();
  Detected found =
      AdapterSwitch().detect(base::Context::Background(), os, older, newer, false, homeAssistant());
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so following
  // either one would use up far more than this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(found.error);
  // Scripts and scenes are not mentioned: the older member has neither, and the newer one has only
  // a link and a FIFO in their places, which count as absent.
  EXPECT_EQ(found.changed, "Updated HACS to 2, changed automations, changed configuration");
  EXPECT_THAT(found.resets, ::testing::ElementsAre("config/.storage/auth.corrupt.2026"));
  EXPECT_EQ(AdapterSwitch().reset_phrase(found.resets),
            "Home Assistant could not read its users and logins and started without them");
  // This call looks at one member alone, with no older one to compare, and must find the same
  // file.
  EXPECT_THAT(AdapterSwitch().corrupt(base::Context::Background(), os, newer, homeAssistant()),
              ::testing::ElementsAre("config/.storage/auth.corrupt.2026"));
}

// Each member has a companion file, its path with ".app.json" added. Sampling should write the
// retained state there only for a quiesced member of the Home Assistant app, so the test varies
// first the flag and then the name.
TEST(HassAdapterTest, SampledSetsQuiescedMembersAsideForTheCheck) {
  testing::FakeExecutor fake;
  const base::Time t0 = std::chrono::sys_days{std::chrono::December / 1 / 2026};
  auto member = [](int n, base::Time at, bool quiesced) {
    const std::string path = "/snap/home-assistant-clock-" + std::to_string(n);
    return RingMember{path, path + ".app.json", at, quiesced};
  };
  const RingMember first = member(1, t0, true);
  // One hour later and not quiesced, so nothing may be written for it even though a quiesced
  // member precedes it in the ring.
  const RingMember loose = member(2, t0 + std::chrono::hours(1), false);
  ASSERT_TRUE(
      AdapterSwitch().sampled(base::Context::Background(), fake, {first}, homeAssistant(), first));
  ASSERT_TRUE(AdapterSwitch().sampled(base::Context::Background(), fake, {first, loose},
                                      homeAssistant(), loose));
  EXPECT_EQ(fake.File(first.app), R"({"hass-db":{"state":"retained"}})");
  EXPECT_EQ(fake.File(loose.app), std::nullopt);
  manifest::Manifest other = homeAssistant();
  other.name = "notes";
  // Quiesced like the first member, so only the manifest's other name can explain that no file
  // appears.
  const RingMember notes = member(3, t0, true);
  ASSERT_TRUE(AdapterSwitch().sampled(base::Context::Background(), fake, {notes}, other, notes));
  EXPECT_EQ(fake.File(notes.app), std::nullopt);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
