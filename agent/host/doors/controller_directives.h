// The kinds only the controller sends, and the answer for every kind no other handler takes:
// log, noop, the certificate request and the certificate that comes back for it.
#pragma once

#include "agent/host/core/beat.h"
#include "agent/host/doors/cert_requester.h"
#include "agent/host/doors/dispatch.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// The bound of writing a certificate into the guest's volume.
inline constexpr base::Duration kCertWriteBudget = std::chrono::seconds(30);

// Answers `d`. `cr` is the pass's requester and `up` the guest's certificate writer (either may
// be null: then the certificate kinds answer that there is no target); `n` takes the
// escalation of a certificate that could not be put in place; `beat` (may be null) keeps the
// watchdog going through the write.
api::DirectiveOutcome applyDirective(const base::Context& ctx, const api::Directive& d,
                                     CertRequester* cr, CertWriter* up, notify::Notifier* n,
                                     const base::Logf& logf, Beat* beat);

}  // namespace pelmor::host
