/*
 * Checks the quadlet generator at three levels: the text of the services made from golden
 * renderings, the files written to a folder and read by systemd's own checker, and the parser and
 * word splitter underneath. renderedFiles turns one golden text into the file map GenerateUnits
 * takes, and joined turns the resulting services back into one text to compare. Skipped input is
 * seen through a LogCapture, so an empty log means that nothing was refused. File and service maps
 * are sorted by name, which fixes the order in the expected lists.
 */
#include "agent/quadlet/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/quadlet/quadlet.h"
#include "agent/quadlet/unit_file.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/golden.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::quadlet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each name stands for an input NAME.txt and an expected output units/NAME.txt in the test data.
const std::vector<std::string> kRenderings = {"home-assistant", "mosquitto", "mosquitto-no-address",
                                              "mealie",         "files",     "paperless"};

std::string testdata(const std::string& name) {
  return std::string(PELMOR_QUADLET_TESTDATA) + "/" + name;
}

// A rendering's golden file ("--- name ---\ntext" per file) split back into its files.
std::map<std::string, std::string> renderedFiles(const std::string& rendering) {
  auto text = base::ReadFile(testdata(rendering + ".txt"));
  // An EXPECT, since an ASSERT cannot be used in a function that returns a value. If the read
  // fails, the text counts as empty and the map comes back empty.
  EXPECT_TRUE(text) << text.error().message();
  std::map<std::string, std::string> files;
  // Points into the map. Adding entries to a std::map does not move the others, so the pointer
  // stays good; lines before the first header have no file and are dropped.
  std::string* current = nullptr;
  for (const std::string& line : base::SplitLines(text.value_or(""))) {
    if (line.starts_with("--- ") && line.ends_with(" ---")) {
      // The marks "--- " and " ---" take 4 characters each. "--- a.pod ---" has 13, so the name is
      // the 5 characters from position 4, "a.pod".
      current = &files[line.substr(4, line.size() - 8)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return files;
}

// The reverse of renderedFiles. No newline is added after a text, so each has to end with one for
// the next header to start a line.
std::string joined(const std::map<std::string, std::string>& units) {
  std::string out;
  for (const auto& [name, text] : units) out += "--- " + name + " ---\n" + text;
  return out;
}

std::vector<std::string> names(const std::map<std::string, std::string>& units) {
  std::vector<std::string> out;
  for (const auto& [name, text] : units) out.push_back(name);
  return out;
}

// The services podman 5's quadlet makes of the renderer's six fixtures, in its shape: the pod a
// forking service around `podman pod create`, each container a notify service bound to it, each
// image a pull that stays active.
TEST(GeneratorTest, GoldenUnitsOfTheRenderings) {
  for (const std::string& rendering : kRenderings) {
    SCOPED_TRACE(rendering);
    testing::LogCapture log;
    auto files = renderedFiles(rendering);
    auto units = GenerateUnits(files, kQuadletFolder, log.log());
    EXPECT_THAT(log.Lines(), IsEmpty());
    // One service for each file. Two files ending up with the same service name would make this
    // smaller.
    EXPECT_EQ(units.size(), files.size());
    testing::ExpectGolden(testdata("units/" + rendering + ".txt"), joined(units));
  }
}

TEST(GeneratorTest, ServiceNamesAreTheRenderersNames) {
  auto units = GenerateUnits(renderedFiles("paperless"), kQuadletFolder, {});
  // The expected names come from the functions in quadlet.h, so the generator cannot drift from
  // them unnoticed. They stand in name order, which is not the order the services start in.
  EXPECT_THAT(names(units),
              ElementsAre(PodService("paperless"), ImageService("paperless", "redis"),
                          ContainerService("paperless", "redis"), ImageService("paperless", "web"),
                          ContainerService("paperless", "web")));
}

// A file that says more than the renderer writes is left out with podman's words, and only it
// (with the containers of a pod left out, since they have no pod to join).
TEST(GeneratorTest, FilesWithOtherKeysAreSkippedAndLogged) {
  // A valid pod and a valid container, the base that each case below spoils in one place.
  const std::string pod = "[Pod]\nPodName=pelmor-a\nNetwork=pelmor\n";
  const std::string container =
      "[Container]\nContainerName=pelmor-a-web\nImage=x@sha256:1\nPod=pelmor-a.pod\n";
  const std::vector<std::string> pod_only = {"pelmor-a-pod.service"};
  // `lines` is the whole expected log and `units` the names of the services that are still made.
  struct Case {
    std::string file, text;
    std::vector<std::string> lines, units;
  };
  for (const Case& c : std::vector<Case>{
           {"pelmor-a.pod",
            pod + "Label=x\n",
            {R"(converting "pelmor-a.pod": unsupported key 'Label' in group 'Pod')",
             R"(converting "pelmor-a-web.container": pod pelmor-a.pod is not among the files)"},
            {}},
           {"pelmor-a-web.container",
            container + "Exec=sh\n",
            {R"(converting "pelmor-a-web.container": unsupported key 'Exec' in group 'Container')"},
            pod_only},
           {"pelmor-a-web.image",
            "[Image]\nImage=x@sha256:1\nAllTags=true\n",
            {R"(converting "pelmor-a-web.image": unsupported key 'AllTags' in group 'Image')"},
            {"pelmor-a-pod.service", "pelmor-a-web.service"}},
           {"pelmor-a-web.container",
            container + "\n[Install]\nWantedBy=multi-user.target\n",
            {R"(converting "pelmor-a-web.container": unsupported group 'Install')"},
            pod_only},
           {"pelmor-a-web.container",
            "[Container]\nPod=pelmor-a.pod\n",
            {R"(converting "pelmor-a-web.container": no Image key specified)"},
            pod_only},
           {"pelmor-a-web.container",
            "[Container]\nImage=x\nPod=pelmor-b.pod\n",
            {R"(converting "pelmor-a-web.container": pod pelmor-b.pod is not among the files)"},
            pod_only},
           {"pelmor-a-web.container",
            container + "Environment=\"A=b\n",
            {R"(converting "pelmor-a-web.container": Environment="A=b: an open double quote)"},
            pod_only},
           {"pelmor-a-web.container",
            container + "Environment=A\n",
            {R"(converting "pelmor-a-web.container": Environment word "A" is not KEY=value)"},
            pod_only},
           {"pelmor-a-web.container",
            "Image=x\n",
            {R"(converting "pelmor-a-web.container": line 1: a key before any group)"},
            pod_only},
       }) {
    // Each case expects at least one log line, so front() is valid, and that line names the case
    // in a failure.
    SCOPED_TRACE(c.lines.front());
    std::map<std::string, std::string> files = {{"pelmor-a.pod", pod},
                                                {"pelmor-a-web.container", container}};
    // Replaces the valid file of that name, or adds one: the .image case adds a third file, and
    // its refusal leaves the pod and the container in place.
    files[c.file] = c.text;
    testing::LogCapture log;
    auto units = GenerateUnits(files, kQuadletFolder, log.log());
    // The order counts too. In the first case the bad pod is reported first, then the container
    // that has lost it.
    EXPECT_EQ(log.Lines(), c.lines);
    EXPECT_EQ(names(units), c.units);
  }
}

// The pod lists the containers that name it; others' files and names are not ours.
TEST(GeneratorTest, PodWantsItsContainersOnly) {
  auto files = renderedFiles("paperless");
  auto mealie = renderedFiles("mealie");
  files.insert(mealie.begin(), mealie.end());
  // Names one of our pods but lacks the "pelmor-" prefix. The next file has the prefix but not a
  // quadlet ending.
  files["other.container"] = "[Container]\nImage=x\nPod=pelmor-mealie.pod\n";
  files["pelmor-notes.txt"] = "not a quadlet file";
  auto units = GenerateUnits(files, "/q", {});
  // Five from paperless (a pod, two images, two containers) and three from mealie. The two extra
  // files add none.
  EXPECT_EQ(units.size(), 8u);
  // If the service is missing, the brackets add an empty text, so the checks fail with a message
  // instead of crashing.
  const std::string& pod = units["pelmor-paperless-pod.service"];
  EXPECT_THAT(pod, ::testing::HasSubstr("Wants=pelmor-paperless-redis.service\n"
                                        "Before=pelmor-paperless-redis.service\n"
                                        "Wants=pelmor-paperless-web.service\n"
                                        "Before=pelmor-paperless-web.service\n"));
  EXPECT_THAT(pod, ::testing::Not(::testing::HasSubstr("mealie")));
  // The source path follows the folder passed in, "/q", and not kQuadletFolder.
  EXPECT_THAT(units["pelmor-mealie-app.service"],
              ::testing::HasSubstr("SourcePath=/q/pelmor-mealie-app.container\n"));
}

// Written where systemd reads a generator's units, and clean to systemd's own checker.
TEST(GeneratorTest, FolderGeneratedAndVerifiedBySystemd) {
  if (!base::LookPath("systemd-analyze")) PELMOR_SKIP_WITHOUT_PEER("no systemd-analyze");
  if (!base::LookPath(std::string(kPodman))) PELMOR_SKIP_WITHOUT_PEER("no podman");
  testing::TempDir dir;
  for (const std::string& rendering : kRenderings) {
    if (rendering == "mosquitto-no-address") continue;  // the same names as "mosquitto"
    for (const auto& [name, text] : renderedFiles(rendering)) dir.WriteFile("in/" + name, text);
  }
  // Its key is unsupported, so reading this file would leave a log line. The empty log below shows
  // that it was passed over by its name.
  dir.WriteFile("in/notes.container", "[Container]\nExec=sh\n");
  // The output folder is made beforehand, as systemd does for a generator.
  std::filesystem::create_directories(dir.Path("out"));
  testing::LogCapture log;
  ASSERT_TRUE(GenerateFolder(dir.Path("in"), dir.Path("out"), log.log()));
  EXPECT_THAT(log.Lines(), IsEmpty());
  // The man page check is turned off, so the result does not depend on which manuals the machine
  // has.
  std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no"};
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path("out"))) {
    argv.push_back(entry.path().string());
  }
  // Three words of the command and 17 units. A service lost or overwritten by one of the same name
  // would change the sum.
  EXPECT_EQ(argv.size(), 3u + 17u);
  base::RunResult verified = base::Run(base::Context::Background(), argv);
  EXPECT_TRUE(verified.ok()) << verified.status.error().message();
  // The checker can print a warning and still exit with success, so its output has to be empty as
  // well.
  EXPECT_EQ(verified.output, "");

  // No folder yet (no app converged): nothing to do.
  EXPECT_TRUE(GenerateFolder(dir.Path("absent"), dir.Path("out"), log.log()));
}

TEST(UnitWordsTest, SplitAndQuoteAsSystemd) {
  struct Case {
    std::string value;
    std::vector<std::string> words;
  };
  // Quotes group words and are dropped, and the other kind of quote inside them is kept. A quoted
  // part joins the text around it: b"c d"e is one word, bc de. Both \x41 and \101 (octal, 65) are
  // the letter A, and \s is a space. The doubled $$ and %% pass through unchanged, since splitting
  // does not undo them.
  for (const Case& c : std::vector<Case>{
           {"A=b", {"A=b"}},
           {"  A=b   C=d ", {"A=b", "C=d"}},
           {R"("A=b c" 'D=e "f"')", {"A=b c", R"(D=e "f")"}},
           {R"("A=a\"b\\c$$HOME%%d")", {R"(A=a"b\c$$HOME%%d)"}},
           {R"(A=x\x41\101\n\s)", {"A=xAA\n "}},
           {R"(A=b"c d"e)", {"A=bc de"}},
           {"", {}},
       }) {
    SCOPED_TRACE(c.value);
    auto words = internal::SplitWords(c.value);
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_EQ(*words, c.words);
    // Quoted back, systemd's reading gives the same words.
    std::string line;
    for (const std::string& word : c.words) line += internal::QuoteWord(word) + " ";
    EXPECT_EQ(internal::SplitWords(line).value_or(std::vector<std::string>{"?"}), c.words) << line;
  }
  // Words without spaces or quotes stay bare, $$ and %% included.
  EXPECT_EQ(internal::QuoteWord("--env"), "--env");
  EXPECT_EQ(internal::QuoteWord("A=%%d$$X"), "A=%%d$$X");
  EXPECT_EQ(internal::QuoteWord("A=b c"), R"("A=b c")");
  // An empty word must be written as a pair of quotes, or it would vanish when the line is split.
  EXPECT_EQ(internal::QuoteWord(""), R"("")");
  // In order: an open double quote, an unknown escape, a backslash with nothing after it, a hex
  // escape with one digit instead of two, and an open single quote.
  for (const char* bad : {R"("A=b)", R"(A=\q)", R"(A=b\)", R"(A=\x0)", R"('A)"}) {
    EXPECT_FALSE(internal::SplitWords(bad)) << bad;
  }
}

TEST(UnitFileTest, GroupsCommentsAndContinuations) {
  // The text has three headers but two group names, and both comment marks, # and ;.
  auto file = internal::ParseUnitFile(
      "# comment\n[Container]\n; another\n  Image = x \nVolume=a:\\\n  b\n\n[Service]\n"
      "Restart=always\n[Container]\nUser=0\n");
  ASSERT_TRUE(file) << file.error().message();
  // The second [Container] joins the first instead of opening a third group, so its User line
  // becomes the third line there.
  ASSERT_EQ(file->groups.size(), 2u);
  const internal::UnitGroup* c = file->Find("Container");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->lines.size(), 3u);
  EXPECT_EQ(c->lines[0].key, "Image");
  EXPECT_EQ(c->lines[0].value, "x");
  // The backslash and the indent of the next line become a single space.
  EXPECT_EQ(c->lines[1].value, "a: b");
  EXPECT_EQ(c->lines[2].key, "User");
  // A group that does not occur gives a null pointer, so callers have to check before using it.
  EXPECT_EQ(file->Find("Unit"), nullptr);
  EXPECT_EQ(internal::ParseUnitFile("[Pod]\nnonsense\n").error().message(),
            "line 2: not a KEY=value line");
  EXPECT_EQ(internal::ParseUnitFile("[Pod\n").error().message(), "line 1: not a group header");
}

}  // namespace
}  // namespace pelmor::quadlet
