// The maker's controller and name service as one python3 HTTPS server on loopback, with a
// certificate made by `openssl req` for 127.0.0.1. It answers each path from a table the test
// sets, and records every request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/python_peer.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

struct StandInRequest {
  std::string method;
  std::string path;
  std::string content_type;   // empty when absent
  std::string authorization;  // empty when absent
  std::string body;
};

class MakerStandIn {
 public:
  // False without python3 or openssl: skip with PELMOR_SKIP_WITHOUT_PEER.
  static bool Available();
  // `tls` false serves plain http.
  static base::Result<std::unique_ptr<MakerStandIn>> Start(bool tls = true);

  // "https://127.0.0.1:<port>" (or http).
  std::string Base() const;
  // The PEM file that verifies the server's certificate.
  std::string CaFile() const { return dir_.Path("cert.pem"); }
  // Answers `path` with `status` and `body` from now on; a status of 0 makes the server hang up
  // without answering; a negative status makes it wait for that many seconds, then answer 200.
  // Paths without an answer get 404.
  void Answer(const std::string& path, int status, std::string body = {});
  // Answers `path` with a redirect to `location`.
  void Redirect(const std::string& path, const std::string& location);
  // Answers `path` as the name service's authority: the request's `csr` (base64 of DER) signed
  // with `openssl x509 -req` by the CA of `ca_cert` and `ca_key` for `days` from now, naming
  // `dns_names`, and sent back as {"cert": the certificate, then the CA's}.
  void Authority(const std::string& path, const std::string& ca_cert, const std::string& ca_key,
                 std::vector<std::string> dns_names, int days);
  std::vector<StandInRequest> Requests() const;

 private:
  MakerStandIn() = default;
  void writeAnswers() const;

  TempDir dir_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::string> authorities_;  // each as the server reads it (JSON)
  std::unique_ptr<PythonPeer> server_;
  bool tls_ = true;
};

}  // namespace pelmor::testing
