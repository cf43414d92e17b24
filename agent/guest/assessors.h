// The readiness assessors of app updates: which app gets which, and how long each lets it settle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/guest/gate.h"
#include "agent/guest/readiness_probe.h"
#include "base/clock.h"
#include "base/time.h"

namespace pelmor::guest {

inline constexpr base::Duration kSettleWindow = std::chrono::seconds(60);  // entry assessor
inline constexpr base::Duration kProbeSettle = std::chrono::seconds(30);   // probe assessor
inline constexpr base::Duration kSampleBudget = std::chrono::seconds(30);  // each sampling call
inline constexpr base::Duration kProbeRetry = std::chrono::seconds(2);     // while not yet serving

// What both assessors hold: the probe, the app's name, how long the app may settle after the
// update, and the clock they wait on.
class settlingAssessor : public ReadinessAssessor {
 protected:
  settlingAssessor(std::shared_ptr<readinessProbe> p, std::string name, base::Duration settle,
                   base::Clock& clock);

  std::shared_ptr<readinessProbe> p_;
  std::string name_;
  base::Duration settle_;
  base::Clock& clock_;
};

// Home Assistant: its configuration entries before and after, by the entry gate policy.
class entryAssessor final : public settlingAssessor {
 public:
  entryAssessor(std::shared_ptr<readinessProbe> p, std::string name, int64_t port,
                base::Duration settle, base::Clock& clock);
  base::Result<guest::Baseline> Baseline(const base::Context& ctx) override;
  base::Result<Assessment> Assess(const base::Context& ctx,
                                  const guest::Baseline& baseline) override;

 private:
  int64_t port_;
};

// Mosquitto: a token stored as a retained message before must still be there after.
class probeAssessor final : public settlingAssessor {
 public:
  probeAssessor(std::shared_ptr<readinessProbe> p, std::string name, base::Duration settle,
                base::Clock& clock)
      : settlingAssessor(std::move(p), std::move(name), settle, clock) {}
  base::Result<guest::Baseline> Baseline(const base::Context& ctx) override;
  base::Result<Assessment> Assess(const base::Context& ctx,
                                  const guest::Baseline& baseline) override;
};

// The assessor of the app `name`, or none: "home-assistant" (entries read on `port`, the primary
// container's) and "mosquitto". A non-zero `readiness_settle` replaces both settle times.
std::shared_ptr<ReadinessAssessor> AssessorFor(std::string_view name,
                                               std::shared_ptr<readinessProbe> probe, int64_t port,
                                               base::Duration readiness_settle,
                                               base::Clock& clock = base::RealClock());

}  // namespace pelmor::guest
