/*
 * Dials through base and moves the connection into an FdStream that the caller owns; a dial error
 * passes through unchanged.
 */
#include "agent/guestfirmware/unix_dial.h"

namespace pelmor::guestfirmware {

base::Result<std::unique_ptr<FdStream>> DialUnix(const base::Context& ctx, std::string_view path) {
  base::Result<base::Connection> connection = base::DialUnix(ctx, path);
  if (!connection) return base::Fail(connection.error());
  return std::make_unique<FdStream>(std::move(*connection));
}

}  // namespace pelmor::guestfirmware
