// PowerReadings for tests: the cold-boot answer is set by the test, and every question recorded.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "agent/host/power_readings.h"

namespace pelmor::testing {

class FakePowerReadings final : public host::PowerReadings {
 public:
  // Answers `cold` to every question; an error instead once Fail was called.
  void SetColdBoot(bool cold);
  void Fail(base::Error error);

  base::Result<bool> ColdBootSince(base::Time t) override;
  // The times asked about, in order.
  std::vector<base::Time> Asked() const;

 private:
  mutable std::mutex mutex_;
  bool cold_ = false;
  std::optional<base::Error> error_;
  std::vector<base::Time> asked_;
};

}  // namespace pelmor::testing
