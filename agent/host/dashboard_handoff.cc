/*
 * Answers a dashboard directive by minting a random code, handing it to the guest in a record and
 * returning URLs that carry the same code. The payload and the flock name are checked before the
 * code is minted, so a refusal there leaves the guest untouched. URLs are built only after the
 * guest has accepted the record.
 */
#include "agent/host/dashboard_handoff.h"

#include <fmt/format.h>

#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/duration.h"
#include "base/json.h"

namespace pelmor::host {

base::Result<std::string> NewCode() {
  base::Result<std::string> bytes = crypto::RandomBytes(32);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "dashboard: mint code"));
  return crypto::HexEncode(*bytes);
}

api::DirectiveOutcome applyDashboard(const Config& cfg, const base::Context& ctx,
                                     handoffWriter& guest, const UsableName& usable_name,
                                     const base::Logf& logf, const api::Directive& d,
                                     base::Clock& clock) {
  dashboard::Handoff handoff;
  if (!d.payload.empty()) {
    base::Result<dashboard::Handoff> asked = base::DecodeJson<dashboard::Handoff>(d.payload);
    if (!asked) {
      return api::Failed(d.id, fmt::format("dashboard payload does not parse: {}", asked.error()));
    }
    // Fields are copied one by one so that a "code" sent in the payload is dropped; the code comes
    // from NewCode alone.
    handoff.name = asked->name;
    handoff.username = asked->username;
    handoff.language = asked->language;
  }
  if (cfg.flock_name.empty()) {
    return api::Failed(d.id,
                       "this machine has no name yet, so the Pelmor dashboard has no address");
  }
  base::Result<std::string> code = NewCode();
  if (!code) return api::Failed(d.id, code.error().message());
  handoff.code = *code;
  handoff.issued = base::OffsetTime{clock.Now(), 0};
  // The call ends at the caller's deadline or after kHandoffCallBound, whichever is sooner.
  auto [call, cancel] = base::WithTimeout(ctx, kHandoffCallBound);
  base::Status handed = guest.DashboardHandoff(call, handoff);
  cancel();
  if (!handed) return api::Failed(d.id, fmt::format("hand the code to the VM: {}", handed.error()));
  // The code crosses the LAN in the local URL by design; it is never logged.
  std::string urls = fmt::format("http://{}/?code={}", kApplianceLocalName, *code);
  // usable_name may be an empty function, so it is tested before it is called. With a name, the
  // answer holds two lines, the https address first.
  if (std::optional<std::string> name = usable_name ? usable_name() : std::nullopt; name) {
    urls = fmt::format("https://{}/?code={}\n{}", *name, *code, urls);
  }
  logf("dashboard: code handed to the guest (valid {})",
       base::FormatDuration(dashboard::kHandoffLifetime));
  return api::Done(d.id, urls);
}

}  // namespace pelmor::host
