/*
 * Serves a channel request from a local folder, shaped like an HTTP response so that the fetcher's
 * limits and checks apply unchanged. A missing file becomes a 404, other open failures stay
 * errors, and the body goes piece by piece to the request's sink or, without one, into the
 * response.
 */
#include <cerrno>
#include <optional>

#include "agent/install/fetcher.h"
#include "base/input_file.h"

namespace pelmor::install::internal {

base::Result<http::ClientResponse> readFromFolder(const base::Context& ctx,
                                                  const http::ClientRequest& request) {
  const std::string path = request.url.substr(kFolderScheme.size());
  http::ClientResponse head;
  head.url = request.url;
  // The last name is never a link: a signed tree holds plain files.
  std::optional<base::InputFile> file;
  base::Result<base::InputFile> opened = base::InputFile::Open(path, base::InputFile::Follow::kNo);
  if (opened) {
    file = std::move(*opened);
    head.status_code = 200;
    head.status = "200 OK";
  } else {
    const int code = opened.error().Errno();
    // With links not followed, opening one gives ELOOP, so a link counts as missing just like an
    // absent name.
    if (code != ENOENT && code != ENOTDIR && code != ELOOP) return base::Fail(opened.error());
    head.status_code = 404;
    head.status = "404 Not Found";
  }
  // Runs before any body byte, and for a 404 too, so the caller can refuse early.
  if (request.on_head) {
    if (base::Status s = request.on_head(head); !s) return base::Fail(s.error());
  }
  if (!file) return head;
  std::string buffer(size_t{1} << 20, '\0');
  while (true) {
    // Cancellation is noticed between reads of up to 1 MiB.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    base::Result<size_t> n = file->Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    std::string_view piece(buffer.data(), *n);
    if (request.body_sink) {
      if (base::Status s = request.body_sink(piece); !s) return base::Fail(s.error());
    } else {
      head.body.append(piece);
    }
  }
  return head;
}

}  // namespace pelmor::install::internal
