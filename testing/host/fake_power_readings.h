// PowerReadings for tests: every answer is set by the test, and every cold-boot question
// recorded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/service/power_readings.h"

namespace pelmor::testing {

class FakePowerReadings final : public host::PowerReadings {
 public:
  // Answers `cold` to every question; an error instead once Fail was called.
  void SetColdBoot(bool cold);
  void Fail(base::Error error);
  // The sleep readings: none makes LastSleep unreadable.
  void SetLastSleep(std::optional<Sleep> sleep);
  void SetLid(std::string action);
  // none: the platform has no fast start-up.
  void SetFastStartup(std::optional<bool> shut_down);

  base::Result<bool> ColdBootSince(base::Time t) override;
  std::optional<Sleep> LastSleep() override;
  std::string LidAction() override;
  std::optional<bool> FastStartup(base::Time since) override;
  // The times asked about, in order.
  std::vector<base::Time> Asked() const;

 private:
  mutable std::mutex mutex_;
  bool cold_ = false;
  std::optional<base::Error> error_;
  std::vector<base::Time> asked_;
  std::optional<Sleep> sleep_ = Sleep{};
  std::string lid_;
  std::optional<bool> shut_down_;
};

}  // namespace pelmor::testing
