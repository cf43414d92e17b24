/*
 * Turns one host reading into a report; the advisory row joins before Print and Admit, so the
 * output and the returned verdict cover the same rows.
 */
#include "agent/reportcard/run.h"

#include "agent/reportcard/assess.h"
#include "agent/reportcard/gather.h"
#include "agent/reportcard/print.h"

namespace pelmor::reportcard {

bool Run(const base::Context& ctx, std::ostream& out, HostReader& reader) {
  const HostFacts facts = Gather(ctx, reader);
  Report report = Assess(facts, reader.Texts());
  if (std::optional<Check> advisory = internal::nicSpeed(facts)) report.push_back(*advisory);
  Print(out, report);
  return Admit(report);
}

}  // namespace pelmor::reportcard
