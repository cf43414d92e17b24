/*
 * Translates an error number into fixed text by searching a constant table, and falls back to a
 * text with the number in it. Error::FromErrno puts this text at the end of its messages, so a
 * changed entry changes what users and tests see. The table is keyed by the errno macros rather
 * than by plain numbers, because their values differ between systems. It holds no state that
 * changes, so calls from several threads do not disturb each other.
 */
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/errno_text.h"

namespace pelmor::base::internal {
namespace {

// glibc's texts, as Go prints them, for the numbers the Win32 layer maps its errors to
// (base/win32.h): the C runtime's own texts differ and lack most of the network ones.
constexpr std::pair<int, std::string_view> kTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EALREADY, "operation already in progress"},
    {ECANCELED, "operation canceled"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by peer"},
    {EDESTADDRREQ, "destination address required"},
    {EHOSTUNREACH, "no route to host"},
    {EINPROGRESS, "operation now in progress"},
    {EISCONN, "transport endpoint is already connected"},
    {ELOOP, "too many levels of symbolic links"},
    {EMSGSIZE, "message too long"},
    {ENETDOWN, "network is down"},
    {ENETRESET, "network dropped connection on reset"},
    {ENETUNREACH, "network is unreachable"},
    {ENOBUFS, "no buffer space available"},
    {ENOPROTOOPT, "protocol not available"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ENOTSOCK, "socket operation on non-socket"},
    {ENOTSUP, "operation not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ETIMEDOUT, "connection timed out"},
    {EWOULDBLOCK, "resource temporarily unavailable"},
    {EOVERFLOW, "value too large for defined data type"},
};

}  // namespace

// The result is a new string that the caller owns, not a view into the table.
std::string ErrnoText(int errno_value) {
  // A linear search needs no order among the rows and allows two names for one number, which a
  // switch would reject as duplicate labels. The first match counts; pairs that may coincide, such
  // as EAGAIN and EWOULDBLOCK or ENOTSUP and EOPNOTSUPP, carry the same text, so their order does
  // not matter.
  for (const auto& [number, text] : kTexts) {
    if (number == errno_value) return std::string(text);
  }
  // Zero has no row either, so it gives "unknown error 0" rather than a success text.
  return "unknown error " + std::to_string(errno_value);
}

}  // namespace pelmor::base::internal
