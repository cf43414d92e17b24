/*
 * Forwards reads and writes to one base::Connection, which does the waiting and holds the
 * descriptor.
 */
#include "agent/guestfirmware/fd_stream.h"

namespace pelmor::guestfirmware {

FdStream::FdStream(int fd, std::string name) : connection_(base::UniqueFd(fd), std::move(name)) {}

base::Result<size_t> FdStream::Read(const base::Context& ctx, std::span<char> buffer) {
  return connection_.Read(ctx, buffer);
}

base::Result<size_t> FdStream::ReadWhenReady(const base::Context& ctx, std::span<char> buffer) {
  return connection_.ReadWhenReady(ctx, buffer);
}

base::Status FdStream::Write(const base::Context& ctx, std::string_view data, size_t* written) {
  // Passing `written` through lets the caller tell a write that sent nothing from one cut midway.
  return connection_.WriteAll(ctx, data, written);
}

}  // namespace pelmor::guestfirmware
