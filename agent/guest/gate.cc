/*
 * Puts an assessor around an app update: Capture measures before it, and Judge takes that
 * measurement back afterwards. Of all the ways through Judge only a "rollback" verdict gives an
 * error, so an assessor that is absent, fails or answers with an unknown word leaves the update in
 * place.
 */
#include "agent/guest/gate.h"

#include <cxxabi.h>

#include <cstdlib>
#include <vector>

#include "agent/guestagent/client/records_integrations.h"

namespace pelmor::guest {

Readiness Gate::Capture(const base::Context& ctx) const {
  if (!assessor) return {};
  base::Result<guest::Baseline> base = assessor->Baseline(ctx);
  if (!base) {
    logf("readiness: baseline capture failed ({}) -> floor-only gate", base.error());
    return {};
  }
  return {std::move(*base), true};
}

base::Status Gate::Judge(const base::Context& ctx, const Readiness& readiness) const {
  // Testing `on` first keeps the empty baseline of a failed capture from reaching the assessor,
  // which may expect its own type inside.
  if (!readiness.on || !assessor) return {};
  base::Result<Assessment> a = assessor->Assess(ctx, readiness.base);
  if (!a) {
    logf("readiness: assess failed ({}) -> keep (floor stood)", a.error());
    return {};
  }
  if (a->verdict == kHold) {
    logf("readiness: HOLD -- {} (kept; awaiting review)", a->reason);
    return {};
  }
  if (a->verdict == kRollback) return base::Fail(base::Errorf("readiness gate: {}", a->reason));
  return {};
}

std::string baselineTypeName(const Baseline& baseline) {
  if (!baseline.has_value()) return "<nil>";
  const std::type_info& type = baseline.type();
  if (type == typeid(std::string)) return "string";
  if (type == typeid(std::vector<guestagent::hass::Entry>)) return "[]hass.Entry";
  int status = 0;
  // With a null buffer __cxa_demangle allocates by malloc, so the result must go to free, and only
  // after `name` has copied it. On failure it is null, which free accepts, and the mangled name is
  // used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace pelmor::guest
