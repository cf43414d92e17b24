/*
 * Runs one test in two processes. The outer one builds the LAN in SetUp and calls runInside, which
 * starts the same binary in the PC's namespace, filtered to the same test. The re-run knows itself
 * by the environment variable, so its SetUp builds nothing. The outer process then reads the
 * child's gtest output to skip, pass or fail.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/process.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/pretend_lan_fixture.h"

namespace pelmor::testing {

PretendLanTest::PretendLanTest(std::string prefix, std::string inside_env, bool dnsmasq)
    : prefix_(std::move(prefix)), inside_env_(std::move(inside_env)), dnsmasq_(dnsmasq) {}

// Only the variable's presence counts: set to an empty value it still means inside.
bool PretendLanTest::inside() const { return std::getenv(inside_env_.c_str()) != nullptr; }

std::string PretendLanTest::insideValue() const {
  const char* v = std::getenv(inside_env_.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

void PretendLanTest::SetUp() {
  if (inside()) return;
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces need root");
  if (!base::LookPath("ip")) PELMOR_SKIP_WITHOUT_PEER("the ip tool is needed");
  if (dnsmasq_ && !base::LookPath("dnsmasq")) PELMOR_SKIP_WITHOUT_PEER("dnsmasq is needed");
  // The process id keeps test binaries that run at once apart: prefix `ab` in process 123 gives
  // `ab123-pc`.
  lan_.emplace(prefix_ + std::to_string(::getpid()), /*dhcp=*/false);
  if (!lan_->Made()) {
    PELMOR_SKIP_WITHOUT_PEER("cannot build a pretend LAN: " + lan_->Made().error().message());
  }
}

void PretendLanTest::TearDown() { lan_.reset(); }

// Only the outer run may call this: in the re-run SetUp returns before lan_ is filled, and
// lan_->Pc() needs it.
void PretendLanTest::runInside(const std::string& value, const std::function<std::string()>& more) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // Resolved here because /proc/self, passed on as an argument, would mean the process that opens
  // it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  base::RunOptions options;
  options.env = {{inside_env_, value}};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  base::RunResult child =
      base::Run(ctx, {"ip", "netns", "exec", lan_->Pc(), self, "--gtest_filter=" + name}, options);
  cancel();
  for (const std::string& line : base::SplitLines(child.output)) {
    if (line.starts_with("bench: ")) std::cout << line << "\n";
  }
  // The count picks out gtest's closing summary, not its line for the test. GTEST_SKIP returns
  // from this method only, so the caller's body goes on.
  if (child.ok() && child.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << "inside " << lan_->Pc() << ":\n" << child.output;
  }
  // A zero exit alone proves little, as gtest also exits that way when the filter matches no test.
  EXPECT_TRUE(child.ok() && child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
      << name << " inside " << lan_->Pc() << ": " << base::MessageOf(child.status) << "\n"
      << child.output << (more ? more() : std::string());
}

}  // namespace pelmor::testing
