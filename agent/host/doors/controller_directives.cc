#include "agent/host/doors/controller_directives.h"

#include <fmt/format.h>

#include "agent/host/core/escalate.h"
#include "base/clock.h"
#include "base/crypto/cert_check.h"
#include "base/json.h"
#include "base/quote.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kNoTarget = "no target on this machine";
constexpr std::string_view kCertRenewal = "cert renewal";

api::DirectiveOutcome applyCertRequest(const api::Directive& d, CertRequester* cr, CertWriter* up,
                                       const base::Logf& logf) {
  if (up == nullptr || d.payload.empty() || cr == nullptr) {
    logf("directive kind=cert-request ignored (no payload/target on this node)");
    return api::Failed(d.id, std::string(kNoTarget));
  }
  if (base::Status s = cr->request(d.payload); !s) {
    logf("directive cert-request ({}): could not build CSR: {}", d.payload, s.error());
    return api::Failed(d.id, s.error().message());
  }
  logf("directive cert-request: generated a keypair + CSR for {} (uploads on the next report)",
       d.payload);
  return api::Done(d.id);
}

// Why a certificate that failed CheckCertificate is not put in place, for the household.
std::string certRefusal(const std::string& name, const base::Error& err) {
  constexpr std::string_view kStays = "; the certificate in use stays";
  if (err.Is(crypto::kErrCertKeyMismatch)) {
    return fmt::format(
        "the certificate from the controller does not match the key this machine holds for {}{}",
        name, kStays);
  }
  if (err.Is(crypto::kErrCertName)) {
    return fmt::format("the certificate from the controller does not cover the name {} ({}){}",
                       name, err, kStays);
  }
  if (err.Is(crypto::kErrCertNotYetValid)) {
    return fmt::format("the certificate from the controller for {} is not valid yet{}", name,
                       kStays);
  }
  if (err.Is(crypto::kErrCertExpired)) {
    return fmt::format("the certificate from the controller for {} has expired{}", name, kStays);
  }
  return fmt::format("the certificate from the controller for {} cannot be read ({}){}", name, err,
                     kStays);
}

api::DirectiveOutcome applyCert(const base::Context& ctx, const api::Directive& d,
                                CertRequester* cr, CertWriter* up, notify::Notifier* n,
                                const base::Logf& logf, Beat* beat) {
  if (up == nullptr || d.payload.empty()) {
    logf("directive kind=cert ignored (no payload/target on this node)");
    return api::Failed(d.id, std::string(kNoTarget));
  }
  auto bundle = base::DecodeJson<api::CertBundle>(d.payload);
  if (!bundle) {
    logf("directive cert: bad payload: {}", bundle.error());
    return api::Failed(d.id, "bad payload");
  }
  std::string key = cr != nullptr ? cr->keyFor(bundle->name) : std::string();
  if (key.empty()) {
    logf("directive cert ({}): no matching key held -- awaiting a fresh cert-request",
         bundle->name);
    return api::Failed(d.id, "no matching key held");
  }
  // A certificate that cannot serve must not replace the one that does: the guest would serve
  // nothing until the controller noticed.
  base::Status fit =
      crypto::CheckCertificate(bundle->cert, key, bundle->name, base::RealClock().Now());
  if (!fit) {
    logf("directive cert ({}) failed: {}", bundle->name, fit.error());
    escalate(ctx, n, logf, bundle->name, kCertRenewal, bundle->name, "", fit.error());
    return api::Failed(d.id, certRefusal(bundle->name, fit.error()));
  }
  auto [bctx, release] = budget(beat, ctx, kCertWriteBudget);
  base::Status written = up->WriteCert(bctx, bundle->cert, key);
  release();
  if (!written) {
    logf("directive cert ({}) failed: {}", bundle->name, written.error());
    escalate(ctx, n, logf, bundle->name, kCertRenewal, bundle->name, "", written.error());
    return api::Failed(d.id, written.error().message());
  }
  logf("directive cert applied: renewed cert for {} written to the volume", bundle->name);
  return api::Done(d.id);
}

}  // namespace

api::DirectiveOutcome applyDirective(const base::Context& ctx, const api::Directive& d,
                                     CertRequester* cr, CertWriter* up, notify::Notifier* n,
                                     const base::Logf& logf, Beat* beat) {
  if (d.kind == "log") {
    logf("directive kind=log payload={}", base::Quote(d.payload));
    return api::Done(d.id);
  }
  if (d.kind == "noop") {
    logf("directive kind=noop acked");
    return api::Done(d.id);
  }
  if (d.kind == "cert-request") return applyCertRequest(d, cr, up, logf);
  if (d.kind == "cert") return applyCert(ctx, d, cr, up, n, logf, beat);
  logf("directive kind={} unhandled", base::Quote(d.kind));
  return api::Failed(d.id, "unhandled kind " + d.kind);
}

}  // namespace pelmor::host
