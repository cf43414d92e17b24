// The fixture of the end-to-end tests that install apps on the guest system image through the
// host's own dispatcher: the image built once per suite (with the serving chain's stand-ins), a
// local registry the guest pulls from, one boot of the image under TCG as a
// lone serving node with a btrfs data volume under simple quotas, the guest's root shell and a
// control-channel client kept talking so that the guest's deadman never reads a silent host.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/core_kinds.h"
#include "agent/guestagent/client/client.h"
#include "agent/host/core/config.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/guest/guest_client.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "base/context.h"
#include "base/duration.h"
#include "shared/api/directive.h"
#include "testing/log_capture.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/tcg_guest_spec.h"
#include "testing/probe_notifier.h"
#include "testing/registry/oci_registry.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class AppImageTest : public ::testing::Test {
 protected:
  // `tag` names the test's namespace, unit tree and log lines.
  explicit AppImageTest(std::string tag) : tag_(std::move(tag)) {}

  // From the suite's SetUpTestSuite: the image around the guest agent.
  static void BuildImage(const std::string& guest_agent);

  void SetUp() override;
  void TearDown() override;

  platform::QEMUSpec Spec() const;
  base::Context Within(base::Duration within);

  // The registry on the namespace's loopback, for the test to publish its images into.
  void StartRegistry();
  // The guest booted, its household link and data volume made, the registry trusted, the chain
  // started, and the host's dispatcher and configuration for it.
  void BootServing();

  // A command in the guest's root shell; its output without the console's carriage returns.
  std::string Shell(const std::string& command, base::Duration within = std::chrono::minutes(3));
  api::DirectiveOutcome Ask(const std::string& kind, const std::string& payload);
  // The app installed from catalog_, or the test failed with the guest's view of it.
  void Install(const std::string& app);

  std::string tag_;
  TempDir dir_;
  std::string netns_;
  std::unique_ptr<platform::CgroupUnitRunner> units_;
  std::unique_ptr<OciRegistry> registry_;
  std::shared_ptr<host::GuestClient> client_;
  std::unique_ptr<DebugShell> shell_;
  std::map<std::string, std::string> catalog_;  // app -> manifest
  LogCapture logs_;
  ProbeNotifier alerts_;
  host::Dispatcher dsp_ = host::coreDispatcher(&alerts_, logs_.log());
  host::Config cfg_;

 private:
  void Boot();
  base::Result<std::unique_ptr<guestagent::Client>> LaunchAndGreet();
  bool KernelCrashed() const;

  static inline std::string skip_, setup_error_, image_;
  std::jthread talker_;
  std::vector<base::CancelFunc> cancels_;
};

}  // namespace pelmor::testing
