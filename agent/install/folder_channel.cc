#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/install/fetcher.h"
#include "base/unique_fd.h"

namespace pelmor::install::internal {

base::Result<http::ClientResponse> readFromFolder(const base::Context& ctx,
                                                  const http::ClientRequest& request) {
  const std::string path = request.url.substr(kFolderScheme.size());
  http::ClientResponse head;
  head.url = request.url;
  // The last name is never a link: a signed tree holds plain files.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      return base::Fail(base::Error::FromErrno(errno, "open", path));
    }
    head.status_code = 404;
    head.status = "404 Not Found";
  } else {
    head.status_code = 200;
    head.status = "200 OK";
  }
  if (request.on_head) {
    if (base::Status s = request.on_head(head); !s) return base::Fail(s.error());
  }
  if (!fd.valid()) return head;
  std::string buffer(size_t{1} << 20, '\0');
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read", path));
    if (n == 0) break;
    std::string_view piece(buffer.data(), static_cast<size_t>(n));
    if (request.body_sink) {
      if (base::Status s = request.body_sink(piece); !s) return base::Fail(s.error());
    } else {
      head.body.append(piece);
    }
  }
  return head;
}

}  // namespace pelmor::install::internal
