// The app readiness gate: a baseline before an app update, and a verdict on it afterwards.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guest {

// What an assessor measured before the update; only the assessor that made it reads it.
using Baseline = std::any;

// "pass", "hold" or "rollback".
using Verdict = std::string;
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kHold = "hold";
inline constexpr std::string_view kRollback = "rollback";

struct Assessment {
  Verdict verdict;
  std::string reason;  // one line
};

// Measures an app before and after its update.
class ReadinessAssessor {
 public:
  virtual ~ReadinessAssessor() = default;
  virtual base::Result<guest::Baseline> Baseline(const base::Context& ctx) = 0;
  virtual base::Result<Assessment> Assess(const base::Context& ctx,
                                          const guest::Baseline& baseline) = 0;
};

struct Readiness {
  Baseline base;
  bool on = false;  // a baseline was taken, so the update is judged
};

struct Gate {
  std::shared_ptr<ReadinessAssessor> assessor;  // none: the update's own health check alone
  base::Logf logf;

  // The baseline, or a gate that judges nothing when there is no assessor or it failed.
  Readiness Capture(const base::Context& ctx) const;
  // An error only for a "rollback" verdict; a failed assessment keeps the update.
  base::Status Judge(const base::Context& ctx, const Readiness& readiness) const;
};

// The type of a baseline as messages name it ("string", "[]hass.Entry"), "<nil>" when empty.
std::string baselineTypeName(const Baseline& baseline);

}  // namespace pelmor::guest
