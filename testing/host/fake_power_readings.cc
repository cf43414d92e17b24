#include "testing/host/fake_power_readings.h"

namespace pelmor::testing {

void FakePowerReadings::SetColdBoot(bool cold) {
  std::lock_guard lock(mutex_);
  cold_ = cold;
  error_.reset();
}

void FakePowerReadings::Fail(base::Error error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

base::Result<bool> FakePowerReadings::ColdBootSince(base::Time t) {
  std::lock_guard lock(mutex_);
  asked_.push_back(t);
  if (error_) return base::Fail(*error_);
  return cold_;
}

std::vector<base::Time> FakePowerReadings::Asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace pelmor::testing
