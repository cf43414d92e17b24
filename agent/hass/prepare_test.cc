/*
 * Runs the preparation against a fake executor that keeps files and folders in memory and logs the
 * commands and writes in order. imageWith plays podman, so a test can choose what the image holds:
 * a run script, an empty one, or none, plus the service folders. The tests then check file
 * contents and modes, the order of the log, and the exact error texts. Several checks rest on log
 * positions, so a new command or write in the preparation can shift them.
 */
#include "agent/hass/prepare.h"

#include <algorithm>

#include "agent/hass/test_support.h"
#include "agent/hass/texts.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/regex_matchers.h"

namespace pelmor::hass {
namespace {

using testing::FakeExecutor;
using ::testing::HasSubstr;

const std::string kDir = kPrepDir;
// Shaped like a pinned image reference: a sha256 digest has 64 hex digits.
const std::string kImage = "ghcr.io/x/home-assistant@sha256:" + std::string(64, 'a');

// The sidecar comes first, so code that took the first container instead of the primary one would
// stage the wrong image. FailuresStopTheLaterSteps also relies on the primary being at index 1.
manifest::Manifest homeAssistant() {
  manifest::Manifest m;
  m.name = "home-assistant";
  manifest::Container sidecar;
  sidecar.name = "helper";
  sidecar.image = "helper@sha256:" + std::string(64, 'b');
  manifest::Container primary;
  primary.name = "core";
  primary.image = kImage;
  primary.primary = true;
  m.containers = {sidecar, primary};
  return m;
}

// The image's run script as podman would copy it out; layout answers the service folders.
void imageWith(FakeExecutor& ex, std::optional<std::string> run_script,
               std::map<std::string, std::vector<std::string>> layout = {}) {
  // The executor is captured by reference because the handler changes its files and folders; the
  // script and the layout are copied, since the handler outlives this function's parameters.
  ex.on_run = [&ex, run_script, layout](const std::vector<std::string>& argv) {
    if (argv.size() == 4 && argv[0] == "podman" && argv[1] == "cp") {
      // Cuts the container name off: "pelmor-hass-extract:/etc/services.d" becomes
      // "/etc/services.d".
      std::string source = argv[2].substr(argv[2].find(':') + 1);
      if (source == internal::kImageRunScript) {
        // No value means the image lacks the script and the copy fails; an empty string means the
        // copy works and brings an empty file.
        if (!run_script) return FakeExecutor::Failed("Error: no such file or directory");
        ex.files[argv[3]] = {*run_script, 0644};
        return FakeExecutor::Ok();
      }
      auto it = layout.find(source);
      if (it == layout.end()) return FakeExecutor::Failed("Error: no such file or directory");
      ex.dirs[argv[3]] = it->second;
      return FakeExecutor::Ok();
    }
    // Removing the scratch folder has a real effect here, so a forgotten cleanup shows up in
    // ex.dirs.
    if (argv.size() == 3 && argv[0] == "rm" && argv[1] == "-rf") ex.dirs.erase(argv[2]);
    // Other commands succeed without an effect. For mv this handler changes no file, so the move
    // is checked through the log.
    return FakeExecutor::Ok();
  };
}

TEST(PrepareTest, FillsTheFolderWithPrivateTokenScriptsStubAndWrapper) {
  FakeExecutor ex;
  imageWith(ex, "#!/usr/bin/with-contenv bash\nexec python3 -m homeassistant --config /config\n");
  base::Status prepared = Prepare(base::Context::Background(), ex, 1883, homeAssistant());
  ASSERT_TRUE(prepared) << prepared.error().message();

  // The folder is narrowed before the first secret goes in.
  ASSERT_GE(ex.log.size(), 3u);
  EXPECT_EQ(ex.log[0], "run: mkdir -p " + kDir);
  EXPECT_EQ(ex.log[1], "run: chmod 700 " + kDir);
  EXPECT_EQ(ex.log[2], "write: " + kDir + "/token");

  const std::string& token = ex.files[kDir + "/token"].data;
  EXPECT_EQ(token.size(), 129u);
  EXPECT_EQ(token.back(), '\n');
  // The first character that is not a lowercase hex digit is at index 128, the newline, so all 128
  // before it are digits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 128u);
  EXPECT_EQ(ex.files[kDir + "/token"].mode, 0600u);

  struct Want {
    std::string path;
    mode_t mode;
  };
  // The wrapper is the one entry that needs execute bits; the others are expected as plain
  // readable files.
  for (const Want& w : std::vector<Want>{{"ensure-token.py", 0644},
                                         {"notify.py", 0644},
                                         {"plant.py", 0644},
                                         {"stub/__init__.py", 0644},
                                         {"stub/manifest.json", 0644},
                                         {"stub/update.py", 0644},
                                         {"stub/translations/en.json", 0644},
                                         {"stub/brand/icon.png", 0644},
                                         {"stub/brand/icon@2x.png", 0644},
                                         {"integration/pelmor_ha.py", 0644},
                                         {"run", 0755}}) {
    ASSERT_TRUE(ex.files.contains(kDir + "/" + w.path)) << w.path;
    EXPECT_EQ(ex.files[kDir + "/" + w.path].mode, w.mode) << w.path;
    EXPECT_FALSE(ex.files[kDir + "/" + w.path].data.empty()) << w.path;
  }
  EXPECT_TRUE(ex.files[kDir + "/run"].data.starts_with("#!/bin/sh\n"));
  // Compared byte for byte, so key order, indent, the empty list and the final newline are all
  // fixed.
  EXPECT_EQ(ex.files[kDir + "/stub/manifest.json"].data,
            "{\n  \"domain\": \"pelmor\",\n  \"name\": \"Pelmor\",\n  \"version\": \"1.0.0\",\n"
            "  \"documentation\": \"http://pelmor.local/\",\n  \"codeowners\": [],\n"
            "  \"dependencies\": [\n    \"auth\",\n    \"http\"\n  ],\n"
            "  \"iot_class\": \"local_push\"\n}\n");
  const std::string& impl = ex.files[kDir + "/integration/pelmor_ha.py"].data;
  EXPECT_THAT(impl, HasSubstr("BROKER_PORT = 1883\n"));
  EXPECT_THAT(impl, HasSubstr("\"/pelmor-alerts/alerts.json\""));
  EXPECT_THAT(impl, HasSubstr("\"/pelmor/external-url\""));
  // A placeholder added to the integration but not to the fill table would stay in the text and
  // fail here.
  EXPECT_THAT(impl, ::testing::Not(::pelmor::testing::ContainsMatch("@[A-Z_]+@")));

  // The image's script is staged, checked and put in place; the scratch container is gone.
  EXPECT_THAT(ex.log,
              ::testing::Contains("run: podman create --name pelmor-hass-extract " + kImage));
  EXPECT_THAT(ex.log, ::testing::Contains("run: chmod 0755 " + kDir + "/run.original.new"));
  EXPECT_EQ(ex.log.back(), "run: mv -f " + kDir + "/run.original.new " + kDir + "/run.original");
  // One removal clears a leftover before create, the other cleans up after the copy.
  EXPECT_EQ(std::count(ex.log.begin(), ex.log.end(), "run: podman rm -f pelmor-hass-extract"), 2);
}

TEST(PrepareTest, AKeptTokenIsLongEnoughAfterTrimming) {
  struct Case {
    std::optional<std::string> before;
    bool kept;
  };
  // Length after trimming decides, not content. 128 letters Z are kept though they are not hex,
  // and 128 dashes with spaces around them are kept too. 127 letters with two newlines are 129
  // bytes but trim to 127, so they are replaced.
  const std::vector<Case> cases = {
      {std::string(128, 'Z'), true},
      {"  " + std::string(128, '-') + " \n", true},
      {std::string(127, 'a') + "\n\n", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    FakeExecutor ex;
    if (c.before) ex.files[kDir + "/token"] = {*c.before, 0600};
    ASSERT_TRUE(internal::ensureToken(ex));
    const std::string& after = ex.files[kDir + "/token"].data;
    if (c.kept) {
      // The kept file is unchanged down to its outer whitespace, and the empty log shows that
      // nothing was written.
      EXPECT_EQ(after, *c.before);
      EXPECT_TRUE(ex.log.empty());
    } else {
      EXPECT_EQ(after.size(), 129u);
      // A missing file is compared as empty text, so the check also works for the case without
      // one.
      EXPECT_NE(after, c.before.value_or(""));
      EXPECT_EQ(ex.files[kDir + "/token"].mode, 0600u);
    }
  }
}

TEST(PrepareTest, PlaceholdersMustEachStandOnce) {
  const std::string all =
      "@MQTT_PORT@ @ALERTS_PATH@ @APPS_PATH@ @DASHBOARD_URL@ @EXTERNAL_URL_PATH@";
  struct Case {
    std::string text;
    std::string want;
  };
  // Placeholders are handled in table order, so the empty text is reported for @MQTT_PORT@, the
  // first one. In the second case the port and the alerts path are already filled when @APPS_PATH@
  // is missed.
  const std::vector<Case> cases = {
      {all, ""},
      {"@MQTT_PORT@ @ALERTS_PATH@ @DASHBOARD_URL@ @EXTERNAL_URL_PATH@",
       "hass: the integration no longer carries @APPS_PATH@"},
      {all + " @DASHBOARD_URL@", "hass: the integration carries @DASHBOARD_URL@ more than once"},
      {"", "hass: the integration no longer carries @MQTT_PORT@"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = internal::fillImplementation(c.text, 1883);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got,
                "1883 /pelmor-alerts/alerts.json /pelmor-alerts/apps.json http://pelmor.local/ "
                "/pelmor/external-url");
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // The carried implementation passes its own check.
  EXPECT_TRUE(internal::fillImplementation(std::string(internal::embeddedText("pelmor_ha.py")), 1));
}

TEST(PrepareTest, AnImageWithoutTheRunScriptNamesItsServiceLayout) {
  struct Case {
    std::string name;
    std::optional<std::string> script;
    std::map<std::string, std::vector<std::string>> layout;
    std::string want;
  };
  const std::string extract =
      "hass: extract /etc/services.d/home-assistant/run: exit status 1: "
      "Error: no such file or directory";
  // A root that cannot be copied is left out of the hint, so the first case names the s6-rc folder
  // alone. With both present they are joined by "; " in the order they are tried. The last case
  // copies fine and fails on the empty content, but gets the same kind of hint.
  const std::vector<Case> cases = {
      {"s6-rc layout",
       std::nullopt,
       {{"/etc/s6-overlay/s6-rc.d", {"home-assistant", "user"}}},
       extract + " (the image's service layout is /etc/s6-overlay/s6-rc.d: home-assistant user)"},
      {"both roots",
       std::nullopt,
       {{"/etc/services.d", {"other"}}, {"/etc/s6-overlay/s6-rc.d", {"x"}}},
       extract + " (the image's service layout is /etc/services.d: other; "
                 "/etc/s6-overlay/s6-rc.d: x)"},
      {"no service folder",
       std::nullopt,
       {},
       extract + " (the image carries no service directory this build knows of)"},
      {"empty script",
       "",
       {},
       "hass: extracted /etc/services.d/home-assistant/run is empty (the image carries no service "
       "directory this build knows of)"},
  };
  for (const Case& c : cases) {
    FakeExecutor ex;
    // Stands for the script of an earlier start, which a failed extraction must not touch.
    ex.files[kDir + "/run.original"] = {"#!/bin/sh\nold\n", 0755};
    imageWith(ex, c.script, c.layout);
    base::Status got = internal::extractOriginal(base::Context::Background(), ex, kImage);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // The earlier script stays, and the scratch container and folder are gone.
    EXPECT_EQ(ex.files[kDir + "/run.original"].data, "#!/bin/sh\nold\n") << c.name;
    // The removal being last also shows that neither chmod nor mv ran after the failure.
    EXPECT_EQ(ex.log.back(), "run: podman rm -f pelmor-hass-extract") << c.name;
    EXPECT_FALSE(ex.dirs.contains(kDir + "/layout")) << c.name;
  }
}

TEST(PrepareTest, FailuresStopTheLaterSteps) {
  {
    manifest::Manifest m = homeAssistant();
    // Without a primary container the image comes out empty. The image is looked at in the last
    // step, so the earlier steps pass first.
    m.containers[1].primary = false;
    FakeExecutor ex;
    base::Status got = Prepare(base::Context::Background(), ex, 1883, m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "hass: the manifest names no primary image");
  }
  {
    FakeExecutor ex;
    // The scripts are written in the order ensure-token, notify, plant. Refusing the middle one
    // leaves the first in place and the third unwritten.
    ex.refuse_write = kDir + "/notify.py";
    base::Status got = Prepare(base::Context::Background(), ex, 1883, homeAssistant());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "hass: write " + kDir + "/notify.py: open " + kDir + "/notify.py: permission denied");
    EXPECT_TRUE(ex.files.contains(kDir + "/ensure-token.py"));
    EXPECT_FALSE(ex.files.contains(kDir + "/plant.py"));
  }
  {
    FakeExecutor ex;
    // The first chmod is the one on the folder itself. When it fails there must be no file at all,
    // above all no token in a folder that others may read.
    ex.on_run = [](const std::vector<std::string>& argv) {
      if (argv[0] == "chmod") return FakeExecutor::Failed("chmod: read-only file system");
      return FakeExecutor::Ok();
    };
    base::Status got = Prepare(base::Context::Background(), ex, 1883, homeAssistant());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "hass: " + kDir + " permissions: exit status 1");
    EXPECT_TRUE(ex.files.empty());
  }
  {
    FakeExecutor ex;
    manifest::Manifest other;
    // Any name but "home-assistant" will do; the empty log proves that nothing was run or written.
    other.name = "mealie";
    EXPECT_TRUE(Prepare(base::Context::Background(), ex, 1883, other));
    EXPECT_TRUE(ex.log.empty());
  }
}

}  // namespace
}  // namespace pelmor::hass
