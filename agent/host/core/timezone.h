// The host's IANA time zone, and telling it to the guest so that it keeps the household's time.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

// What pushTimezone needs of the guest's control-channel client.
class TimezoneGuest {
 public:
  virtual ~TimezoneGuest() = default;
  // Whether the guest advertised "sys.timezone" (true for a client that has not greeted).
  virtual bool SupportsTimezone() const = 0;
  // Sends "sys.timezone" with {"zone": zone}.
  virtual base::Status SetTimezone(const base::Context& ctx, std::string_view zone) = 0;
};

namespace internal {

// The zone this host runs in ("Europe/Berlin"), or "" when it cannot be told. On Linux: the zone
// that `localtime` links to (a path ending in zoneinfo/<zone>).
std::string localTimezone(const std::string& localtime = "/etc/localtime");

// Tells the guest its zone; never fails the caller, only logs.
void pushTimezone(const base::Context& ctx, TimezoneGuest& guest, std::string_view zone,
                  const base::Logf& log);

}  // namespace internal

}  // namespace pelmor::host
