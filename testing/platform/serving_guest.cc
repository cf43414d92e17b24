/*
 * Carries an end-to-end test from image to clean-up. BuildImage fills three static strings, and
 * each SetUp reads them to skip, to fail, or to go on and make the state disk and the unit store.
 * The test then follows the agent through its log and the guest through the number of processes in
 * its unit.
 */
#include "testing/platform/serving_guest.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "agent/platform/qemu_spec.h"
#include "agent/platform/thick_disk.h"
#include "base/read_file.h"
#include "testing/peer.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/serving_image.h"

namespace pelmor::testing {

void ServingGuestTest::BuildImage(const std::string& guest_agent) {
  ServingImage image = BuildServingImage(guest_agent);
  skip_ = image.skip;
  setup_error_ = image.error;
  image_ = image.path;
}

void ServingGuestTest::SetUp() {
  // The skip comes before the assertion, so a machine that cannot build the image is not reported
  // as a failed build.
  if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  std::filesystem::create_directories(dir_.Path("data/disks"));
  ASSERT_TRUE(platform::AllocateThick(dir_.Path("data/disks/state.raw"), kStateDiskBytes));
  auto units = CgroupUnits::Open(UnitTree(Data()));
  ASSERT_TRUE(units) << units.error().message();
  units_ = std::move(*units);
}

void ServingGuestTest::TearDown() {
  // gtest calls TearDown after a skipped or failed SetUp too, so units_ may still be null below;
  // reset() accepts that.
  if (HasFailure()) {
    std::cerr << "agent:\n"
              << Log() << "\nguest unit:\n"
              << base::ReadFile(dir_.Path("data/log/pelmor-guest.log")).value_or("") << "\n";
  }
  units_.reset();  // stops the guest and removes the install's unit tree
}

std::string ServingGuestTest::Log() const { return base::ReadFile(LogPath()).value_or(""); }

size_t ServingGuestTest::Count(std::string_view text) const { return CountInLog(Log(), text); }

bool ServingGuestTest::WaitFor(std::string_view text, base::Duration within, size_t times) const {
  return WaitForLog(LogPath(), text, within, times);
}

bool ServingGuestTest::GuestRunning() {
  auto n = units_->runner().ActiveProcesses(platform::kGuestUnit);
  return n && *n > 0;
}

bool ServingGuestTest::GuestEndsWithin(base::Duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The time is checked before the guest, so a `within` of zero answers false without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!GuestRunning()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace pelmor::testing
