// The fixture of the end-to-end tests that run `pelmor-agent run` on the system image: the image
// built once per suite, a data folder with the guest's state disk, the guest's unit store over
// the tree the agent itself uses, and the agent's log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "testing/platform/cgroup_units.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class ServingGuestTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStateDiskBytes = int64_t{512} << 20;  // data/disks/state.raw

  // For the suite's SetUpTestSuite: the image around `guest_agent`, or why there is none.
  static void BuildImage(const std::string& guest_agent);

  // The unit tree of the agent under test for its data folder `data` (the host's unitTree).
  virtual std::string UnitTree(const std::string& data) const = 0;

  // Skips where the image cannot be built or booted; the data folder with its state disk and
  // the unit store.
  void SetUp() override;
  // The agent's and the guest unit's logs after a failure; stops the guest and removes the tree.
  void TearDown() override;

  std::string Data() const { return dir_.Path("data"); }
  std::string LogPath() const { return dir_.Path("agent.log"); }
  std::string Log() const;
  size_t Count(std::string_view text) const;
  bool WaitFor(std::string_view text, base::Duration within, size_t times = 1) const;
  bool GuestRunning();
  bool GuestEndsWithin(base::Duration within);

  static inline std::string image_;
  TempDir dir_;
  std::unique_ptr<CgroupUnits> units_;

 private:
  static inline std::string skip_;
  static inline std::string setup_error_;
};

}  // namespace pelmor::testing
