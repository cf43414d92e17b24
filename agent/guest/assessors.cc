/*
 * Judges an app after an update against a baseline taken before it. AssessorFor picks the assessor
 * by app name; its Baseline result is later handed to Assess. The entry assessor takes one sample
 * on each side and lets the entry gate compare them, while the probe assessor stores a token and
 * later polls until it can look for it. The baseline is type-erased, so each Assess first checks
 * that it got its own kind. An error means that no judgement was reached, which differs from a
 * rollback verdict.
 */
#include "agent/guest/assessors.h"

#include <utility>
#include <vector>

#include "agent/guest/entry_gate.h"
#include "agent/guest/probe_token.h"

namespace pelmor::guest {
namespace {

using Entries = std::vector<guestagent::hass::Entry>;

// Err() is a Status that holds an error once the context has ended. If it holds none, the plain
// canceled error stands in, so error() is not read from a success.
base::Error noTimeToSettle(const base::Context& ctx) {
  base::Status err = ctx.Err();
  return base::Wrapf(err ? base::Error(base::kErrCanceled) : err.error(),
                     "readiness: no time left to settle");
}

std::vector<entrygate::Entry> gateEntries(const Entries& sampled) {
  std::vector<entrygate::Entry> out;
  out.reserve(sampled.size());
  for (const guestagent::hass::Entry& e : sampled) out.push_back({e.entry_id, e.domain, e.state});
  return out;
}

// The 30 s budget starts anew at each call, so the settle time between two samples uses up none of
// the second one's.
base::Result<Entries> sampleEntries(const base::Context& ctx, readinessProbe& p, int64_t port) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kSampleBudget);
  base::Result<Entries> entries = p.HassReadiness(bounded, port);
  cancel();
  return entries;
}

base::Result<guestagent::mosquitto::Sample> readSample(const base::Context& ctx,
                                                       readinessProbe& p) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kSampleBudget);
  // The empty token makes this a read only: storing one here would replace the message whose
  // survival is being checked.
  base::Result<guestagent::mosquitto::Sample> sample = p.MosquittoProbe(bounded, "");
  cancel();
  return sample;
}

// Zero means unset, so a settle time of zero can't be asked for: 5 s replaces the 60 s window, 0 s
// leaves it.
base::Duration settleOr(base::Duration readiness_settle, base::Duration fallback) {
  return readiness_settle != base::Duration::zero() ? readiness_settle : fallback;
}

}  // namespace

// The clock is kept by reference and must outlive the assessor; the probe is shared.
settlingAssessor::settlingAssessor(std::shared_ptr<readinessProbe> p, std::string name,
                                   base::Duration settle, base::Clock& clock)
    : p_(std::move(p)), name_(std::move(name)), settle_(settle), clock_(clock) {}

entryAssessor::entryAssessor(std::shared_ptr<readinessProbe> p, std::string name, int64_t port,
                             base::Duration settle, base::Clock& clock)
    : settlingAssessor(std::move(p), std::move(name), settle, clock), port_(port) {}

base::Result<Baseline> entryAssessor::Baseline(const base::Context& ctx) {
  base::Result<Entries> entries = sampleEntries(ctx, *p_, port_);
  if (!entries) return base::Fail(entries.error());
  // The qualifier is needed, since inside the class plain Baseline names this method. An empty
  // entry list is a valid baseline.
  return guest::Baseline(std::move(*entries));
}

base::Result<Assessment> entryAssessor::Assess(const base::Context& ctx,
                                               const guest::Baseline& baseline) {
  // The pointer form of any_cast gives null on another type, where the value form would throw.
  const Entries* before = std::any_cast<Entries>(&baseline);
  if (!before) {
    return base::Fail(base::Errorf("readiness: baseline is {}, not a config-entry sample",
                                   baselineTypeName(baseline)));
  }
  // The app gets its whole settle time: entries that retry often come back within it.
  if (!clock_.Sleep(ctx, settle_)) return base::Fail(noTimeToSettle(ctx));
  base::Result<Entries> after = sampleEntries(ctx, *p_, port_);
  if (!after) return base::Fail(after.error());
  entrygate::Result result = entrygate::Assess(gateEntries(*before), gateEntries(*after));
  // Only hold and rollback are carried over; whatever else the gate returns becomes a pass, so a
  // new gate outcome must be added here to count. The reason stays the gate's own text, even for a
  // pass.
  Verdict verdict(result.outcome == kHold || result.outcome == kRollback ? result.outcome : kPass);
  return Assessment{std::move(verdict), result.Reason()};
}

base::Result<Baseline> probeAssessor::Baseline(const base::Context& ctx) {
  // One bound covers minting, storing and reading back.
  auto [bounded, cancel] = base::WithTimeout(ctx, kSampleBudget);
  base::Result<std::string> token = newToken();
  if (!token) return base::Fail(base::Wrapf(token.error(), "readiness: mint a probe token"));
  base::Result<guestagent::mosquitto::Sample> sample = p_->MosquittoProbe(bounded, *token);
  cancel();
  if (!sample) return base::Fail(sample.error());
  // Checked before the token, so that a broker that is down is not reported as one that failed to
  // store.
  if (!sample->serving) {
    return base::Fail(base::Errorf(
        "readiness: {} was not serving clients before the change; nothing to compare against",
        name_));
  }
  // Reading the token back proves that it was there before the update; without that, its absence
  // afterwards would say nothing about the update.
  if (sample->token != *token) {
    return base::Fail(base::Errorf("readiness: {} did not store the probe token", name_));
  }
  return guest::Baseline(std::move(*token));
}

base::Result<Assessment> probeAssessor::Assess(const base::Context& ctx,
                                               const guest::Baseline& baseline) {
  const std::string* token = std::any_cast<std::string>(&baseline);
  // An empty token would match a broker that reads back nothing, and turn lost state into a pass.
  if (!token || token->empty()) {
    return base::Fail(
        base::Errorf("readiness: baseline is {}, not a probe token", baselineTypeName(baseline)));
  }
  const base::SteadyTime deadline = clock_.SteadyNow() + settle_;
  for (;;) {
    base::Result<guestagent::mosquitto::Sample> sample = readSample(ctx, *p_);
    // A failed call ends the assessment; only a sample that says "not serving" is retried.
    if (!sample) return base::Fail(sample.error());
    // The first serving sample decides, either way: a broker that is up without the token gets no
    // further time.
    if (sample->serving) {
      if (sample->token == *token) return Assessment{Verdict(kPass), ""};
      return Assessment{
          Verdict(kRollback),
          name_ + " came back without the state it had (its retained messages are gone)"};
    }
    // Tested after the probe and with a strict comparison, so one probe falls past the deadline.
    // With a 5 s settle and instant probes they run at 0, 2, 4 and 6 s, and the last one rolls
    // back.
    if (clock_.SteadyNow() > deadline) {
      return Assessment{Verdict(kRollback),
                        name_ + " answers its health endpoint but accepts no clients"};
    }
    if (!clock_.Sleep(ctx, kProbeRetry)) return base::Fail(noTimeToSettle(ctx));
  }
}

std::shared_ptr<ReadinessAssessor> AssessorFor(std::string_view name,
                                               std::shared_ptr<readinessProbe> probe, int64_t port,
                                               base::Duration readiness_settle,
                                               base::Clock& clock) {
  if (name == "home-assistant") {
    return std::make_shared<entryAssessor>(std::move(probe), std::string(name), port,
                                           settleOr(readiness_settle, kSettleWindow), clock);
  }
  if (name == "mosquitto") {
    // The port is not used for this app.
    return std::make_shared<probeAssessor>(std::move(probe), std::string(name),
                                           settleOr(readiness_settle, kProbeSettle), clock);
  }
  // Callers must expect null: an app without an assessor is no error.
  return nullptr;
}

}  // namespace pelmor::guest
