// Every golden rendering through the guest's own podman quadlet generator (in a chroot of the
// guest system's root), which must turn each file into its service without a complaint, and
// systemd's own check of the services it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"
#include "testing/guest_root.h"
#include "testing/peer.h"

namespace pelmor::quadlet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kGenerator[] = "/usr/lib/systemd/system-generators/podman-system-generator";
// Where the guest agent writes the files and where systemd has its generators write, inside the
// root.
constexpr char kQuadlets[] = "/run/containers/systemd";
constexpr char kGenerated[] = "/run/systemd/generator";

// The files of a golden rendering ("--- <name> ---" before each).
std::map<std::string, std::string> renderedFiles(const std::string& text) {
  std::map<std::string, std::string> files;
  std::string* current = nullptr;
  for (std::string_view line : base::SplitLines(text)) {
    if (line.starts_with("--- ") && line.ends_with(" ---")) {
      current = &files[std::string(line.substr(4, line.size() - 8))];
      continue;
    }
    if (current != nullptr) *current += std::string(line) + "\n";
  }
  return files;
}

// The service quadlet makes of a file: "x.pod" -> "x-pod.service", "x.image" ->
// "x-image.service", "x.container" -> "x.service".
std::string serviceOf(const std::string& file) {
  const fs::path path(file);
  const std::string stem = path.stem().string(), kind = path.extension().string();
  return kind == ".container" ? stem + ".service" : stem + "-" + kind.substr(1) + ".service";
}

class PodmanGeneratorPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = testing::GuestRootMissing();
    if (!skip_.empty()) return;
    auto root = testing::BuildGuestRoot();
    if (!root) {
      setup_error_ = root.error().message();
      return;
    }
    root_ = *root;
    if (auto entered = testing::PrivateGuestRoot(root_); !entered) {
      setup_error_ = entered.error().message();
    }
  }

  void SetUp() override {
    if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // Empties the root's quadlet and generator folders and puts `files` into the former.
  static void Place(const std::map<std::string, std::string>& files) {
    for (const char* folder : {kQuadlets, kGenerated}) {
      fs::remove_all(root_ + folder);
      fs::create_directories(root_ + folder);
    }
    for (const auto& [name, text] : files) {
      ASSERT_TRUE(atomicfile::Write(root_ + kQuadlets + "/" + name, text, 0644, 0755));
    }
  }

  static base::RunResult InRoot(std::vector<std::string> argv) {
    base::RunOptions separate;
    separate.output = base::OutputMode::kSeparate;
    return base::Run(base::Context::Background(), testing::InGuestRoot(root_, std::move(argv)),
                     separate);
  }

  static inline std::string skip_, setup_error_, root_;
};

TEST_F(PodmanGeneratorPeerTest, ConvertsEveryGoldenRenderingAndSystemdAcceptsTheServices) {
  std::vector<fs::path> goldens;
  for (const auto& entry : fs::directory_iterator(PELMOR_QUADLET_TESTDATA)) {
    if (entry.path().extension() == ".txt") goldens.push_back(entry.path());
  }
  std::sort(goldens.begin(), goldens.end());
  ASSERT_FALSE(goldens.empty());
  for (const fs::path& golden : goldens) {
    SCOPED_TRACE(golden.filename().string());
    const std::map<std::string, std::string> files =
        renderedFiles(base::ReadFile(golden.string()).value_or(""));
    ASSERT_FALSE(files.empty());
    ASSERT_NO_FATAL_FAILURE(Place(files));

    // The dry run prints each service as "---<name>---" and complains on standard error.
    base::RunResult dry = InRoot({kGenerator, "--dryrun"});
    EXPECT_TRUE(dry.ok()) << dry.error_output;
    EXPECT_THAT(dry.error_output, Not(HasSubstr("unsupported key")));
    EXPECT_THAT(dry.error_output, Not(HasSubstr("converting")));
    std::vector<std::string> services;
    for (const auto& [name, text] : files) {
      services.push_back(serviceOf(name));
      EXPECT_THAT(dry.output, HasSubstr("---" + services.back() + "---")) << dry.output;
    }

    // As systemd runs it, then systemd's check of what it wrote.
    base::RunResult generated = InRoot({kGenerator, kGenerated, kGenerated, kGenerated});
    ASSERT_TRUE(generated.ok()) << generated.error_output;
    std::vector<std::string> verify = {"systemd-analyze", "verify", "--man=no"};
    for (const std::string& service : services) {
      ASSERT_TRUE(fs::exists(root_ + kGenerated + "/" + service)) << service;
      verify.push_back(std::string(kGenerated) + "/" + service);
    }
    base::RunResult verified = InRoot(verify);
    EXPECT_TRUE(verified.ok()) << verified.output << verified.error_output;
    EXPECT_EQ(base::TrimSpace(verified.output + verified.error_output), "");
  }
}

}  // namespace
}  // namespace pelmor::quadlet
