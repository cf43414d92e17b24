// nginx on loopback with TLS, serving a folder: the real static web server for client tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class Nginx {
 public:
  enum class Scheme { kHttps, kHttp };

  // Starts nginx (daemonised, so it listens once this returns) on 127.0.0.1 at a free port, with
  // a fresh self-signed certificate for that address (for https), serving `root`. `locations`
  // is extra configuration placed in the server block (redirects, fixed statuses).
  static base::Result<std::unique_ptr<Nginx>> Start(const std::string& root,
                                                    std::string_view locations = {},
                                                    Scheme scheme = Scheme::kHttps);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // "https://127.0.0.1:<port>" (or http) followed by `path`.
  std::string Url(std::string_view path) const;
  // The certificate, as a trust anchor for the client.
  std::string CaFile() const { return dir_.Path("tls.crt"); }
  // Every request so far, one "<request URI> <status>" line each.
  std::string AccessLog() const;

 private:
  Nginx() = default;
  TempDir dir_;
  int port_ = 0;
  Scheme scheme_ = Scheme::kHttps;
};

}  // namespace pelmor::testing
