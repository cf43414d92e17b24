// The network verbs: addresses the host decides, applied in the guest, and what the guest's other
// programs report back about the service address and the flock's announced name.
#pragma once

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent {

inline constexpr char kMdnsPublishedPath[] = "/run/pelmor/mdns.published";
inline constexpr char kMdnsOtherPath[] = "/run/pelmor/mdns.other";
inline constexpr char kVipAddressPath[] = "/var/lib/pelmor/.vip-address";

namespace internal {

// net.configure {netConfigureRequest}: see NetConfigure.
guestfirmware::Outcome NetConfigureVerb(const VerbCall& call);
// net.vip {dev}: the device's first global IPv4 address in CIDR text, or "" (never fails).
guestfirmware::Outcome NetVip(const VerbCall& call);
// net.vip.forget: drops the address remembered on the data volume, which must be mounted here.
guestfirmware::Outcome NetVipForget(const VerbCall& call);
// net.mdnsname {name}: the flock name the reverse proxy announces; an empty name changes nothing,
// one with a control character is refused: "net.mdnsname: bad name %q".
guestfirmware::Outcome NetMdnsName(const VerbCall& call);
// net.mdnspublished, net.mdnsother: the announcer's report, trimmed, or "" when there is none.
guestfirmware::Outcome NetMdnsPublished(const VerbCall& call);
guestfirmware::Outcome NetMdnsOther(const VerbCall& call);

}  // namespace internal

}  // namespace pelmor::guestagent
