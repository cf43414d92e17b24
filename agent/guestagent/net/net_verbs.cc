/*
 * Turns network verb calls into work on the guest and wraps the result as an Outcome. Verbs with a
 * payload decode it first and fail on bad JSON before touching anything; files and addresses then
 * go through the call's executor, and commands through its checked runner. State lives in files
 * rather than in this code, so the order of steps within a verb decides what remains after a
 * failure.
 */
#include "agent/guestagent/net/net_verbs.h"

#include <string>

#include "agent/guestagent/apps/routes_file.h"
#include "agent/guestagent/client/records_net.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/net/net_configure.h"
#include "agent/guestagent/net/net_values.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

using guestfirmware::Outcome;

// A file another program writes when it has something to say; no file is nothing to say.
Outcome trimmedOrEmpty(Executor& executor, const std::string& path) {
  base::Result<std::string> text = executor.ReadFile(path);
  // Any read error gives the empty text, not just a missing file.
  if (!text) return Outcome::Of(std::string());
  return Outcome::Of(std::string(base::TrimSpace(*text)));
}

}  // namespace

Outcome NetConfigureVerb(const VerbCall& call) {
  auto request = base::DecodeJson<NetConfigureRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  return Outcome::From(NetConfigure(call.ctx, call.executor, call.run_checked, *request));
}

Outcome NetVip(const VerbCall& call) {
  auto request = base::DecodeJson<NetVipRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  if (request->dev.empty()) return Outcome::Of(std::string());
  base::Result<std::vector<std::string>> addrs = call.executor.IPv4Addrs(request->dev);
  // A failed query and a device without addresses give the same empty reply, so a caller cannot
  // tell them apart.
  if (!addrs || addrs->empty()) return Outcome::Of(std::string());
  return Outcome::Of(addrs->front());
}

Outcome NetVipForget(const VerbCall& call) {
  // Without the mount, rm -f would succeed on the bare directory beneath, while the address stayed
  // on the volume.
  if (!IsMountPoint(call.executor, kDataVolume)) {
    return Outcome::Failed(base::Error(
        "the data volume is not mounted here, so its remembered address cannot be forgotten"));
  }
  // With -f a missing file is no error, so forgetting twice succeeds.
  if (auto removed = call.run_checked("rm", {"-f", kVipAddressPath}); !removed) {
    return Outcome::Failed(removed.error());
  }
  // Flushes the volume's file system so that the removal outlasts a sudden power loss.
  return Outcome::From(call.run_checked("sync", {"-f", kDataVolume}));
}

Outcome NetMdnsName(const VerbCall& call) {
  auto request = base::DecodeJson<MdnsNameRequest>(call.payload.text);
  if (!request) return Outcome::Failed(request.error());
  const std::string& name = request->name;
  if (name.empty()) return Outcome::None();
  // A line feed would add a key of its own to the proxy's environment.
  if (!withoutControl(name)) {
    return Outcome::Failed(base::Errorf("net.mdnsname: bad name {}", base::Quote(name)));
  }
  auto written = call.executor.ReplaceFile(kMdnsEnvPath, "FLOCK_NAME=" + name + "\n", kRunFileMode);
  if (!written) return Outcome::Failed(written.error());
  // Runs only after the name is written, so a failed write leaves the routes alone.
  renameRoutes(call.executor, name, call.log);
  return Outcome::None();
}

Outcome NetMdnsPublished(const VerbCall& call) {
  return trimmedOrEmpty(call.executor, kMdnsPublishedPath);
}

Outcome NetMdnsOther(const VerbCall& call) { return trimmedOrEmpty(call.executor, kMdnsOtherPath); }

}  // namespace pelmor::guestagent::internal
