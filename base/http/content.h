// Serving a body that can be read at any offset, with Go's http.ServeContent behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace pelmor::http {

// A body of known size read at offsets; copies share the underlying data or file.
struct Content {
  int64_t size = 0;
  // Fills `buffer` from `offset`; returns the bytes read (0 only at or past the end).
  std::function<base::Result<size_t>(int64_t offset, std::span<char> buffer)> read_at;
};

Content StringContent(std::string text);
// An open file as content, with its modification time.
struct FileContent {
  Content content;
  base::Time modtime = base::kZeroTime;
};
base::Result<FileContent> OpenFileContent(const std::string& path);
// The same over a descriptor already open for reading, which the content then owns; `path`
// names it in errors.
base::Result<FileContent> FileContentOf(base::UniqueFd fd, const std::string& path);

// Go's http.ServeContent: Last-Modified from `modtime` (none when zero); If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range; a single Range as 206 with
// Content-Range, several as multipart/byteranges, an unsatisfiable one as 416 with
// "bytes */size"; HEAD without a body. Content-Type comes from `preset`, else from the
// extension of `name` (Go's built-in table), else from sniffing the first 512 bytes. `preset`
// holds headers set before, such as ETag or Cache-Control.
Response ServeContent(const Request& request, std::string_view name, base::Time modtime,
                      const Content& content, Header preset = {});

// Go's mime.TypeByExtension over its built-in table (".html" → "text/html; charset=utf-8");
// "" when unknown.
std::string TypeByExtension(std::string_view extension);

}  // namespace pelmor::http
