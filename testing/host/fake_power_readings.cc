/*
 * Keeps scripted answers behind one mutex, so that a test can change them while another thread
 * asks. Setters overwrite a field and readers return a copy of it; ColdBootSince also records the
 * time it was given.
 */
#include "testing/host/fake_power_readings.h"

namespace pelmor::testing {

void FakePowerReadings::SetColdBoot(bool cold) {
  std::lock_guard lock(mutex_);
  cold_ = cold;
  // Also lifts an earlier Fail: whichever of the two was called last decides the answer.
  error_.reset();
}

void FakePowerReadings::Fail(base::Error error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

base::Result<bool> FakePowerReadings::ColdBootSince(base::Time t) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so Asked includes questions that were answered with an error.
  asked_.push_back(t);
  if (error_) return base::Fail(*error_);
  return cold_;
}

std::vector<base::Time> FakePowerReadings::Asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void FakePowerReadings::SetLastSleep(std::optional<Sleep> sleep) {
  std::lock_guard lock(mutex_);
  sleep_ = sleep;
}

void FakePowerReadings::SetLid(std::string action) {
  std::lock_guard lock(mutex_);
  lid_ = std::move(action);
}

void FakePowerReadings::SetFastStartup(std::optional<bool> shut_down) {
  std::lock_guard lock(mutex_);
  shut_down_ = shut_down;
}

std::optional<host::PowerReadings::Sleep> FakePowerReadings::LastSleep() {
  std::lock_guard lock(mutex_);
  return sleep_;
}

std::string FakePowerReadings::LidAction() {
  std::lock_guard lock(mutex_);
  return lid_;
}

std::optional<bool> FakePowerReadings::FastStartup(base::Time) {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

}  // namespace pelmor::testing
